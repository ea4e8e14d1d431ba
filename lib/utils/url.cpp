/*
 * Holds a URL as text and splits it lazily in two stages: parse() cuts out scheme, user, password,
 * host, port and the rest as path, and ensureSplit() then cuts that path into directory, file
 * name, query and fragment. Setters change parts and set changed_, after which toString() and
 * resolve() rebuild the text from the parts. resolve() looks the host up once and caches the IPv4
 * address until a setter changes a part. A bad port empties the URL, and so does a failed lookup
 * unless the caller asked for the exception.
 */
#include "utils/url.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>

namespace vantrel::utils {
namespace {

constexpr uint32_t kMaxPort = 65535;

bool allDigits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The port of a service name in any protocol, or 0 when unknown.
uint32_t servicePort(const std::string& name) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buf{};
    if (getservbyname_r(name.c_str(), nullptr, &entry, buf.data(), buf.size(), &found) != 0 || !found) return 0;
    return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace

// An empty URL has nothing to parse, so both stages are marked done.
Url::Url() : parsed_(true), pathSplit_(true) {}

Url::Url(std::string text) : text_(std::move(text)) {}

Url::Url(const Url& other) {
    // Parse and split the source first: the copy claims parsed, split parts.
    other.ensureSplit();
    *this = other;
    // The copy's text is the source's toString(), rebuilt from the parts if they were set, and the
    // copy starts unchanged and unresolved so its first resolve() looks the host up itself.
    text_ = other.toString();
    changed_ = false;
    address_ = Inet4Address();
    resolved_ = false;
}

bool Url::parse() const {
    const std::string& t = text_;
    std::size_t start = 0;
    if (const std::size_t sep = t.find("://"); sep != std::string::npos) {
        scheme_ = t.substr(0, sep);
        start = sep + 3;
    }
    std::size_t authorityEnd = t.find('/', start);
    if (authorityEnd == std::string::npos) authorityEnd = t.size();

    // An '@' counts only inside the authority, before the first '/'; the first ':' before it
    // separates the user from the password.
    if (const std::size_t at = t.find('@', start); at != std::string::npos && at < authorityEnd) {
        const std::size_t colon = t.find(':', start);
        if (colon != std::string::npos && colon < at) {
            user_ = t.substr(start, colon - start);
            password_ = t.substr(colon + 1, at - colon - 1);
        } else {
            user_ = t.substr(start, at - start);
        }
        start = at + 1;
    }
    path_ = t.substr(authorityEnd);

    std::size_t hostEnd = authorityEnd;
    // The port is searched for only after any user part, so a ':' in the password is not taken for
    // it.
    if (const std::size_t colon = t.find(':', start); colon != std::string::npos && colon < authorityEnd) {
        portText_ = t.substr(colon + 1, authorityEnd - colon - 1);
        hostEnd = colon;
    }
    host_ = start < hostEnd ? t.substr(start, hostEnd - start) : std::string();
    parsed_ = true;
    // Only a bad port makes parsing fail.
    return portText_.empty() ? true : assignPort(portText_);
}

void Url::ensureParsed() const {
    if (!parsed_) parse();
}

void Url::ensureSplit() const {
    ensureParsed();
    if (pathSplit_) return;
    // For the path "/a/b.txt?x=1#f": fragment "f" after the last '#', query "x=1" between '?' and
    // '#', and file name "b.txt" with directory "/a/" around the last '/' before the '?'.
    const std::size_t hash = path_.rfind('#');
    if (hash != std::string::npos) fragment_ = path_.substr(hash + 1);
    const std::size_t question = path_.find('?');
    if (question != std::string::npos) {
        const std::size_t queryEnd = hash != std::string::npos && hash > question ? hash : path_.size();
        query_ = path_.substr(question + 1, queryEnd - question - 1);
    }
    const std::size_t tailStart = question != std::string::npos ? question
                                  : hash != std::string::npos   ? hash
                                                                : path_.size();
    if (tailStart > 0) {
        const std::size_t slash = path_.rfind('/', tailStart - 1);
        // Without a '/' before the tail, file name and directory stay empty.
        if (slash != std::string::npos) {
            fileName_ = path_.substr(slash + 1, tailStart - slash - 1);
            directory_ = path_.substr(0, slash + 1);
        }
    }
    pathSplit_ = true;
}

bool Url::assignPort(const std::string& port) const {
    portText_ = port;
    if (allDigits(port)) {
        // Beyond 65535 a port would wrap when narrowed for the socket.
        uint32_t value = 0;
        // The loop stops once the value passes 65535, so a long digit string cannot overflow the
        // uint32_t; "70000" is refused.
        for (char c : port) {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > kMaxPort) break;
        }
        if (value <= kMaxPort) {
            port_ = value;
            return true;
        }
    } else if (const uint32_t service = servicePort(port); service != 0) {
        port_ = service;
        return true;
    }
    port_ = 0;
    portText_.clear();
    return false;
}

std::string Url::rebuild() const {
    // The password is written only when there is a user, and the port text is written as given, so
    // a service name stays a name.
    std::string out = scheme_ + "://";
    if (!user_.empty()) {
        out += user_;
        if (!password_.empty()) out += ":" + password_;
        out += "@";
    }
    out += host_;
    if (!portText_.empty()) out += ":" + portText_;
    out += path_;
    return out;
}

// Getters parse on first use; the query, fragment, file name and directory getters also need the
// path split.
std::string Url::getScheme() const {
    ensureParsed();
    return scheme_;
}
std::string Url::getUser() const {
    ensureParsed();
    return user_;
}
std::string Url::getPassword() const {
    ensureParsed();
    return password_;
}
std::string Url::getHost() const {
    ensureParsed();
    return host_;
}
std::string Url::getPort() const {
    ensureParsed();
    return portText_;
}
std::string Url::getPath() const {
    ensureParsed();
    return path_;
}
bool Url::hasUser() const {
    ensureParsed();
    return !user_.empty();
}
std::string Url::getQuery() const {
    ensureSplit();
    return query_;
}
std::string Url::getFragment() const {
    ensureSplit();
    return fragment_;
}
std::string Url::getFileName() const {
    ensureSplit();
    return fileName_;
}
std::string Url::getDirectory() const {
    ensureSplit();
    return directory_;
}
uint32_t Url::getPortNumber() const {
    ensureParsed();
    return port_;
}

std::string Url::toString() const {
    // The changed flag stays set so that the next resolve() looks up again.
    if (changed_) text_ = rebuild();
    return text_;
}

bool Url::isValid() const {
    ensureParsed();
    return !path_.empty() || !host_.empty();
}

bool Url::isLocalFile() const {
    ensureParsed();
    return host_.empty() && (scheme_.empty() || scheme_ == "file");
}

bool Url::isPortNumeric() const {
    ensureParsed();
    // An empty port text counts as numeric, since allDigits accepts it.
    return allDigits(portText_);
}

void Url::setUser(const std::string& user) {
    // Parsing first matters: a later lazy parse would overwrite the new value with the one from
    // the text.
    ensureParsed();
    user_ = user;
    changed_ = true;
}

void Url::setPassword(const std::string& password) {
    ensureParsed();
    password_ = password;
    changed_ = true;
}

void Url::setHost(const std::string& host) {
    ensureParsed();
    host_ = host;
    changed_ = true;
}

bool Url::setPort(const std::string& port) {
    ensureParsed();
    changed_ = true;
    return assignPort(port);
}

void Url::clear() {
    scheme_.clear();
    user_.clear();
    password_.clear();
    host_.clear();
    portText_.clear();
    path_.clear();
    text_.clear();
    query_.clear();
    fragment_.clear();
    fileName_.clear();
    directory_.clear();
    port_ = 0;
    address_ = Inet4Address();
    resolved_ = false;
    changed_ = false;
    parsed_ = true;
    pathSplit_ = true;
}

bool Url::resolve(bool throwErrors) {
    // Changed parts are folded into the text, and any cached address is dropped because the host
    // may differ.
    if (changed_) {
        text_ = rebuild();
        changed_ = false;
        resolved_ = false;
    }
    // A failed parse, which means a bad port, empties the whole URL.
    if (!parsed_ && !parse()) {
        clear();
        return false;
    }
    if (resolved_) return true;
    // Without a host, the address stays default and still counts as resolved.
    if (host_.empty()) {
        address_ = Inet4Address();
    } else {
        try {
            address_ = Inet4Address::resolve(host_);
        } catch (const CantResolveException&) {
            // When the exception is rethrown the URL is left as it was; otherwise it is emptied.
            if (throwErrors) throw;
            clear();
            return false;
        }
    }
    resolved_ = true;
    return true;
}

}  // namespace vantrel::utils
