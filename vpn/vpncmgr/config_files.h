#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vpncmgr/vpn_config.h"

// Where the user's configuration files live. The readers and writers of
// persistent.cfg and user.cfg are members of VpnConfig; passwords are kept
// in them only as the Encrypter scrambles them.
namespace vantrel::vpncmgr {

// Longest values taken from a file; longer ones are cut (at a character
// boundary).
inline constexpr std::size_t kMaxServerBytes = 255;
inline constexpr std::size_t kMaxUsernameBytes = 127;
inline constexpr std::size_t kMaxPasswordBytes = 255;
inline constexpr std::size_t kMaxDescriptionBytes = 255;
inline constexpr std::size_t kMaxTextBytes = 255;  // fingerprint, language

// The user's folder: $XDG_CONFIG_HOME/Vantrel/VpnClient. False (and
// `folder` empty) when the user has no home.
bool userDir(std::string& folder);
// userDir + "/user.cfg" and + "/tvxln.cfg" (the older file, only read).
std::string userConfigPath();
std::string oldConfigPath();
// Makes the user's folder and any missing parent, each 0700 and the
// user's own. False with errno set when the folder is not there afterwards.
bool makeUserDir();

// The host before the first ":" of `hostPort` (all of it without one).
std::string serverPart(std::string_view hostPort);
// The port after the first ":" read like a "port" element; 4090 without one.
int32_t portPart(std::string_view hostPort);

// The user's connections for this run: user.cfg, or when there is none yet
// the older per-user file (whose connections reach user.cfg with the next
// save). False when user.cfg exists but cannot be read as a configuration.
bool readOrImportUserConfig(VpnConfig& config);

}  // namespace vantrel::vpncmgr
