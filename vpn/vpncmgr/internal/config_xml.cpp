/*
 * Reads the user's configuration files into a VpnConfig and builds new ones, on top of libxml2. A
 * file goes through readFileText (a bounded read), then parseConfig (parse and root check), then
 * readConnections or readOldConnections, which pick fields out through isElement, nodeText,
 * nodeBool, nodePassword and attribute, each bounding its text. Writing runs the other way:
 * newConfigDocument, addText and writeConnection, then serialize. Parsing and building share the
 * one parser set-up of useXmlLibrary, and passwords pass through the process's Encrypter, with
 * buffers that held them wiped.
 */
#include "vpncmgr/internal/config_xml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "crypto/wipe.h"
#include "utils/unique_fd.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/encrypter.h"

namespace vantrel::vpncmgr::internal {
namespace {

// Far more than any configuration file; a bigger one is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// A scrambled password is hex of its padded cipher text behind a tag.
constexpr std::size_t kMaxStoredPasswordBytes = 4 * kMaxPasswordBytes + 64;

// The parser is set up once, and its global state released once at exit
// rather than after every file, which would pull it from under any other
// user in the process.
class XmlLibrary {
public:
    XmlLibrary() { xmlInitParser(); }
    ~XmlLibrary() { xmlCleanupParser(); }
};

// A function-local static, so the parser is set up by the first caller of parseConfig or
// newConfigDocument, and torn down with the other statics at exit.
void useXmlLibrary() { static XmlLibrary library; }

// Only a pointer cast for libxml's unsigned character type; nothing is copied.
const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Length of the valid UTF-8 sequence at `s` (with `left` bytes), and its
// code point; 0 when invalid.
std::size_t utf8Sequence(const unsigned char* s, std::size_t left, uint32_t& cp) {
    // Example: "ä" is C3 A4; the lead byte gives n = 2 and cp = 0x03, the loop gives (0x03 << 6) |
    // 0x24 = 0xE4, which is at least 0x80, so the answer is 2.
    const unsigned char c = s[0];
    std::size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (n > left) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF
    // and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// XML 1.0's character set: most C0 controls, the surrogates and U+FFFE/U+FFFF are out; above
// U+FFFF everything is allowed, since utf8Sequence never yields more than U+10FFFF.
bool xmlChar10(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           cp >= 0x10000;
}

// `text` without what XML 1.0 cannot carry (control characters, broken
// UTF-8): written, they would make the whole file unreadable.
std::string xmlSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t n = utf8Sequence(s + i, text.size() - i, cp);
        // Only the bad lead byte is dropped and decoding resumes at the next byte, so "a\xFFb"
        // becomes "ab".
        if (n == 0) {
            ++i;
            continue;
        }
        // A well-formed character that XML cannot carry, such as U+0001, is dropped whole.
        if (xmlChar10(cp)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

// `text` cut to at most `maxBytes` without splitting a character.
std::string bounded(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The dropped tail may be part of a password, so it is wiped before resize gives up those
    // bytes.
    crypto::wipe(text.data() + end, text.size() - end);
    text.resize(end);
    return text;
}

// Child names match without regard to case; unknown children are skipped, a repeated child
// overwrites the earlier one, and a missing one keeps the field's default.
std::unique_ptr<VpnConfig::UserConn> readUserConn(const xmlNode* element) {
    auto conn = std::make_unique<VpnConfig::UserConn>();
    for (const xmlNode* c = element->children; c; c = c->next) {
        if (isElement(c, "description"))
            conn->description = nodeText(c, kMaxDescriptionBytes);
        else if (isElement(c, "server"))
            conn->server = nodeText(c, kMaxServerBytes);
        else if (isElement(c, "port"))
            conn->port = VpnConfig::readPort(nodeText(c, kMaxTextBytes));
        else if (isElement(c, "username"))
            conn->username = nodeText(c, kMaxUsernameBytes);
        else if (isElement(c, "password"))
            conn->password = nodePassword(c);
        else if (isElement(c, "savePassword"))
            conn->savePassword = nodeBool(c);
        else if (isElement(c, "persistent"))
            conn->persistent = nodeBool(c);
    }
    return conn;
}

std::unique_ptr<VpnConfig::PersistentConn> readPersistentConn(const xmlNode* element) {
    auto conn = std::make_unique<VpnConfig::PersistentConn>();
    for (const xmlNode* c = element->children; c; c = c->next) {
        // The persistent connection's description is not read.
        if (isElement(c, "server"))
            conn->server = nodeText(c, kMaxServerBytes);
        else if (isElement(c, "port"))
            conn->port = VpnConfig::readPort(nodeText(c, kMaxTextBytes));
        else if (isElement(c, "username"))
            conn->username = nodeText(c, kMaxUsernameBytes);
        else if (isElement(c, "password"))
            conn->password = nodePassword(c);
        else if (isElement(c, "fingerprint"))
            conn->fingerprint = nodeText(c, kMaxTextBytes);
        else if (isElement(c, "active"))
            conn->active = nodeBool(c);
    }
    return conn;
}

bool nameIs(const std::string& value, const char* name) { return xmlStrcasecmp(x(value.c_str()), x(name)) == 0; }

// One connection of the older file: fields are children with a "name".
std::unique_ptr<VpnConfig::UserConn> readOldConn(const xmlNode* element) {
    auto conn = std::make_unique<VpnConfig::UserConn>();
    for (const xmlNode* c = element->children; c; c = c->next) {
        // Text, comment and other nodes between the entries have no "name" attribute and are
        // skipped.
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string name = attribute(c, "name");
        if (nameIs(name, "Description")) {
            conn->description = nodeText(c, kMaxDescriptionBytes);
        } else if (nameIs(name, "Server")) {
            // The extra 7 bytes keep the port that shares this text from pushing a full-length
            // host past the bound before serverPart and portPart split it; the host is bounded
            // again afterwards.
            const std::string hostPort = nodeText(c, kMaxServerBytes + 7);
            conn->server = bounded(serverPart(hostPort), kMaxServerBytes);
            conn->port = portPart(hostPort);
        } else if (nameIs(name, "Username")) {
            conn->username = nodeText(c, kMaxUsernameBytes);
        } else if (nameIs(name, "Password")) {
            conn->password = nodePassword(c);
        } else if (nameIs(name, "SavePassword")) {
            conn->savePassword = nodeBool(c);
        } else if (nameIs(name, "AutoConnect")) {
            // The older file's AutoConnect becomes the persistent flag.
            conn->persistent = nodeBool(c);
        }
    }
    return conn;
}

}  // namespace

// The regular-file check turns away a directory, FIFO or device in the file's place; content is
// cleared first, so any false answer leaves it empty.
bool readFileText(const std::string& path, std::string& content) {
    content.clear();
    // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Checked before appending, so content never exceeds kMaxFileBytes; a file of exactly 1
        // MiB is accepted.
        if (n < 0 || content.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            crypto::wipe(content);
            return false;
        }
        // Zero bytes read means end of file.
        if (n == 0) return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

XmlDocPtr parseConfig(VpnConfig& config, std::string_view content, const std::string& path) {
    useXmlLibrary();
    // No XML_PARSE_NOENT (entities stay references), no DTD loading, no
    // network; errors are ours to report, not the library's to print.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    XmlDocPtr doc;
    // Content longer than INT_MAX cannot be handed to xmlReadMemory and ends in the same
    // not-parsed error.
    if (content.size() <= static_cast<std::size_t>(INT_MAX))
        doc.reset(xmlReadMemory(content.data(), static_cast<int>(content.size()), nullptr, nullptr, kOptions));
    if (!doc) {
        config.setError(kConfigNotParsed, "Configuration '" + path + "' not parsed successfully.");
        return nullptr;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) {
        config.setError(kConfigNoRoot, "Configuration '" + path + "' has no root element.");
        return nullptr;
    }
    // Compared without regard to case, so "Config" is accepted; on each failure the document is
    // freed as the XmlDocPtr leaves scope.
    if (!isElement(root, "config")) {
        config.setError(kConfigWrongRoot, "Configuration '" + path + "' of the wrong type, root node is not 'config'.");
        return nullptr;
    }
    return doc;
}

bool isElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, x(name)) == 0;
}

std::string nodeText(const xmlNode* node, std::size_t maxBytes) {
    const xmlNode* first = node ? node->children : nullptr;
    // Only text counts: an entity reference is never expanded.
    if (!first || (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) || !first->content) return {};
    return bounded(reinterpret_cast<const char*>(first->content), maxBytes);
}

bool nodeBool(const xmlNode* node) {
    const xmlNode* first = node ? node->children : nullptr;
    if (!first || (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) || !first->content ||
        first->content[0] == 0)
        return false;
    // Exact byte comparison: "0" is false, while "false", " 0" or "00" are true.
    return xmlStrcmp(first->content, x("0")) != 0;
}

std::string nodePassword(const xmlNode* node) {
    // Read with a larger bound than the password, because its scrambled form is hex behind a tag;
    // the stored form is wiped once decrypted.
    std::string stored = nodeText(node, kMaxStoredPasswordBytes);
    std::string clear = Encrypter::instance().decrypt(stored);
    crypto::wipe(stored);
    // A value the decoder cannot reverse comes back as stored, so the bound applies to that text
    // too.
    return bounded(std::move(clear), kMaxPasswordBytes);
}

std::string attribute(const xmlNode* node, const char* name) {
    // xmlGetProp hands back its own copy, which must go back through xmlFree after the bounded
    // copy is made.
    xmlChar* value = xmlGetProp(node, x(name));
    if (!value) return {};
    std::string text = bounded(reinterpret_cast<const char*>(value), kMaxTextBytes);
    xmlFree(value);
    return text;
}

void readConnections(VpnConfig& config, const xmlNode* root) {
    // Elements are handled in file order: a later "application" element replaces the settings of
    // an earlier one, and each persistent entry replaces the one before it.
    for (const xmlNode* child = root->children; child; child = child->next) {
        if (isElement(child, "connections")) {
            // The user list is replaced only by a file that has user entries.
            bool cleared = false;
            for (const xmlNode* c = child->children; c; c = c->next) {
                if (!isElement(c, "connection")) continue;
                // The type attribute is compared without regard to case; any other type, or none,
                // makes a user entry.
                if (nameIs(attribute(c, "type"), "persistent")) {
                    config.setPersistentConn(readPersistentConn(c));
                    continue;
                }
                // The clear happens at the first user entry of each "connections" element, so a
                // second such element with user entries drops those of the first.
                if (!cleared) {
                    config.clearUserConns();
                    cleared = true;
                }
                config.userConns().push_back(readUserConn(c));
            }
        } else if (isElement(child, "application")) {
            auto settings = std::make_unique<VpnConfig::ApplicationSettings>();
            for (const xmlNode* c = child->children; c; c = c->next) {
                if (isElement(c, "showStatus"))
                    settings->showStatus = nodeBool(c);
                else if (isElement(c, "language"))
                    settings->language = nodeText(c, kMaxTextBytes);
            }
            config.setApplicationSettings(std::move(settings));
        }
    }
}

void readOldConnections(VpnConfig& config, const xmlNode* root) {
    // Unlike readConnections, the user list is cleared even when the file holds no entries.
    config.clearUserConns();
    for (const xmlNode* child = root->children; child; child = child->next) {
        if (isElement(child, "table")) {
            // A "table" is one connection; a "list" holds one per "listitem", kept in file order.
            config.userConns().push_back(readOldConn(child));
        } else if (isElement(child, "list")) {
            for (const xmlNode* item = child->children; item; item = item->next)
                if (isElement(item, "listitem")) config.userConns().push_back(readOldConn(item));
        }
    }
}

// On a null answer the half-built document is freed, and `connections` must not be used.
XmlDocPtr newConfigDocument(xmlNode*& connections) {
    useXmlLibrary();
    XmlDocPtr doc(xmlNewDoc(x("1.0")));
    if (!doc) return nullptr;
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("config"), nullptr);
    if (!root) return nullptr;
    xmlDocSetRootElement(doc.get(), root);
    connections = xmlNewChild(root, nullptr, x("connections"), nullptr);
    return connections ? std::move(doc) : nullptr;
}

xmlNode* addText(xmlNode* parent, const char* name, std::string_view text) {
    // A null parent comes back as null, so the chained calls in writeConnection stop at the first
    // failure.
    if (!parent) return nullptr;
    std::string safe = xmlSafe(text);
    // xmlNewTextChild escapes "<", "&" and the like; xmlNewChild would not.
    xmlNode* node = xmlNewTextChild(parent, nullptr, x(name), x(safe.c_str()));
    // The filtered copy may hold a scrambled password, so it is wiped once libxml has made the
    // node.
    crypto::wipe(safe);
    return node;
}

bool writeConnection(xmlNode* parent, const VpnConfig::Connection& connection, bool savePassword) {
    std::string stored;
    // Scrambled or not written at all: the encoder gives nothing when it fails.
    if (savePassword) {
        // An empty password still scrambles to a non-empty value, so an empty result can only mean
        // the encoder failed.
        stored = Encrypter::instance().encrypt(connection.password);
        if (stored.empty()) return false;
    }
    // Children are appended in this fixed order; with savePassword false the password element is
    // written empty.
    return addText(parent, "description", connection.description) && addText(parent, "server", connection.server) &&
           addText(parent, "port", VpnConfig::portText(connection.port)) &&
           addText(parent, "username", connection.username) && addText(parent, "password", stored);
}

std::string serialize(xmlDoc* doc) {
    xmlChar* memory = nullptr;
    int size = 0;
    // The last argument turns on indenting; libxml allocates the buffer and reports its size.
    xmlDocDumpFormatMemoryEnc(doc, &memory, &size, "UTF-8", 1);
    if (!memory) return {};
    std::string text(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    // The buffer holds the whole file with its passwords in stored form, so it is wiped before it
    // is freed; an empty result means the dump failed.
    crypto::wipe(memory, static_cast<std::size_t>(size));
    xmlFree(memory);
    return text;
}

}  // namespace vantrel::vpncmgr::internal
