#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vpncmgr/vpn_config.h"

// libxml2 as the configuration files use it.
namespace vantrel::vpncmgr::internal {

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Reads the user's file `path` (a regular file of at most 1 MiB). False when
// it is missing or unreadable.
bool readFileText(const std::string& path, std::string& content);

// Parses `content` read from `path` and checks its root is "config" (any
// case); the network and entity expansion stay off. On failure sets
// codes 2-4 with their texts in `config` and answers null.
XmlDocPtr parseConfig(VpnConfig& config, std::string_view content, const std::string& path);

// Whether `node` is an element named `name`, without regard to case.
bool isElement(const xmlNode* node, const char* name);
// The text of `node`'s first child (empty when that is not text), cut to
// `maxBytes` at a character boundary.
std::string nodeText(const xmlNode* node, std::size_t maxBytes);
// The "0" rule: true when the first child is a text that is not exactly "0".
bool nodeBool(const xmlNode* node);
// The clear password of a stored "password" element.
std::string nodePassword(const xmlNode* node);
// Attribute `name` (exact) of `node`; empty when missing.
std::string attribute(const xmlNode* node, const char* name);

// Fills `config` from the root of a parsed file: every "connections" and
// "application" element.
void readConnections(VpnConfig& config, const xmlNode* root);
// The older file's "table" and "list"/"listitem" entries, replacing the
// user list.
void readOldConnections(VpnConfig& config, const xmlNode* root);

// A new document with root "config" and its "connections" child.
XmlDocPtr newConfigDocument(xmlNode*& connections);
// Appends element `name` holding `text` (escaped; characters XML cannot
// carry are left out) to `parent`.
xmlNode* addText(xmlNode* parent, const char* name, std::string_view text);
// Appends description, server, port, username and password; false when the
// password cannot be scrambled. `savePassword` false writes it empty.
bool writeConnection(xmlNode* parent, const VpnConfig::Connection& connection, bool savePassword);
// The document as UTF-8 with its declaration, two spaces per level.
std::string serialize(xmlDoc* doc);

}  // namespace vantrel::vpncmgr::internal
