#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tvxsvc/vpn_config.h"

// Where the user's configuration files live and how passwords are kept in
// persistent.cfg and user.cfg. The readers and writers themselves are
// members of VpnConfig.
namespace vantrel::tvxsvc {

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

// How passwords are stored in the files. Stored texts carry a method tag
// ("D3S:" and hex); the clear text never reaches a file.
class PasswordCoder {
public:
    virtual ~PasswordCoder() = default;
    // The stored form of `clear`; nullopt when it cannot be scrambled.
    virtual std::optional<std::string> scramble(const std::string& clear) = 0;
    // The clear text of `stored`; empty when it cannot be read.
    virtual std::string unscramble(const std::string& stored) = 0;
};

// The coder the files use; null puts back the process's own.
void setPasswordCoder(PasswordCoder* coder);
PasswordCoder& passwordCoder();

}  // namespace vantrel::tvxsvc
