#include "vpncmgr/config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/wipe.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "vpncmgr/internal/config_xml.h"
#include "vpncmgr/service_log.h"

// The readers and writers of persistent.cfg and user.cfg.
namespace vantrel::vpncmgr {
namespace {

using internal::XmlDocPtr;

using Reader = void (*)(VpnConfig&, const xmlNode*);
using UserConn = VpnConfig::UserConn;
using UserConns = std::vector<std::unique_ptr<UserConn>>;

// Parses `content` (wiped afterwards) of file `path` and fills `config` from
// it with `read`; false with the model's error set.
bool loadText(VpnConfig& config, std::string& content, const std::string& path, Reader read) {
    const XmlDocPtr doc = internal::parseConfig(config, content, path);
    crypto::wipe(content);
    if (!doc) return false;
    read(config, xmlDocGetRootElement(doc.get()));
    return true;
}

// The same for the user's own file `path`.
bool loadFile(VpnConfig& config, const std::string& path, Reader read) {
    std::string content;
    if (!internal::readFileText(path, content)) {
        config.setError(kConfigMissing, "File '" + path + "' does not exist.");
        return false;
    }
    return loadText(config, content, path, read);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// How user.cfg tells its connections apart: the server text and the port
// as written.
using UserKey = std::pair<std::string, std::string>;
UserKey userKey(const UserConn& conn) { return {conn.server, VpnConfig::portText(conn.port)}; }

// The first connection of each key in `conns` (a later one is a duplicate
// the program drops).
std::map<UserKey, UserConn*> firstOfEachKey(const UserConns& conns) {
    std::map<UserKey, UserConn*> first;
    for (const auto& conn : conns) first.emplace(userKey(*conn), conn.get());
    return first;
}

UserConns copyUserConns(const UserConns& conns) {
    UserConns copies;
    for (const auto& conn : conns) copies.push_back(std::make_unique<UserConn>(*conn));
    return copies;
}

// The connections of `onFile` (first of each key, in order) with what
// `model` changed against `base` laid over them: added or changed ones, and
// ones the file lacks (as a whole write would have put them back), replace
// the file's of the same key or are appended; removed ones go.
UserConns mergeUserConns(const UserConns& onFile, const UserConns& base, const UserConns& model) {
    const auto inFile = firstOfEachKey(onFile);
    const auto inBase = firstOfEachKey(base);
    const auto inModel = firstOfEachKey(model);
    UserConns merged;
    std::map<UserKey, std::size_t> place;
    const auto put = [&](const UserConn& conn) {
        const auto [it, added] = place.emplace(userKey(conn), merged.size());
        if (added) {
            merged.push_back(std::make_unique<UserConn>(conn));
        } else {
            merged[it->second] = std::make_unique<UserConn>(conn);
        }
    };
    for (const auto& conn : onFile)
        if (!place.contains(userKey(*conn))) put(*conn);
    for (const auto& conn : model) {
        const UserKey key = userKey(*conn);
        if (inModel.at(key) != conn.get()) continue;
        const auto before = inBase.find(key);
        if (before == inBase.end() || !VpnConfig::equalConnections(*before->second, *conn) || !inFile.contains(key)) {
            put(*conn);
        }
    }
    std::erase_if(merged, [&](const auto& conn) {
        const UserKey key = userKey(*conn);
        return inBase.contains(key) && !inModel.contains(key);
    });
    return merged;
}

// user.cfg's text for `conns` and `settings`; empty when it cannot be made.
std::string userConfigText(const UserConns& conns, const VpnConfig::ApplicationSettings& settings) {
    xmlNode* connections = nullptr;
    XmlDocPtr doc = internal::newConfigDocument(connections);
    bool ok = doc != nullptr;
    for (const auto& user : conns) {
        if (!ok) break;
        xmlNode* conn = xmlNewChild(connections, nullptr, BAD_CAST "connection", nullptr);
        ok = conn && xmlNewProp(conn, BAD_CAST "type", BAD_CAST "user") &&
             internal::writeConnection(conn, *user, user->savePassword) &&
             internal::addText(conn, "savePassword", user->savePassword ? "1" : "0") &&
             internal::addText(conn, "persistent", user->persistent ? "1" : "0");
    }
    if (ok) {
        xmlNode* app = xmlNewChild(xmlDocGetRootElement(doc.get()), nullptr, BAD_CAST "application", nullptr);
        ok = app && internal::addText(app, "showStatus", settings.showStatus ? "1" : "0") &&
             internal::addText(app, "language", settings.language);
    }
    return ok ? internal::serialize(doc.get()) : std::string();
}

// `text` with the characters a log line cannot show written out.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
        }
    }
    return out;
}

// What the service last said about persistent.cfg: each finding once, not at
// every reload, until the file reads well again.
struct PersistentNotes {
    std::mutex mu;  // guards said; taken alone
    std::string said;
};

PersistentNotes& persistentNotes() {
    static PersistentNotes notes;
    return notes;
}

// Logs `finding` about persistent.cfg unless it was the last one logged;
// an empty finding forgets the last.
void notePersistent(const std::string& finding, bool error) {
    PersistentNotes& notes = persistentNotes();
    std::lock_guard lock(notes.mu);
    if (finding == notes.said) return;
    notes.said = finding;
    if (finding.empty()) return;
    if (error) {
        logError("VpnConfig", "%s", finding.c_str());
    } else {
        logDebug(kLogWarning, "VpnConfig: %s", finding.c_str());
    }
}

// The service's findings about the persistent.cfg at `path` after reading it
// (`read`): a folder named in the registry that is not there, a file missing
// there or not readable, a file that others may read.
void checkPersistentFile(const std::string& path, bool read) {
    const std::string shown = "'" + printable(path) + "'";
    struct stat st {};
    if (read) {
        if (lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            notePersistent("Persistent configuration " + shown + " is readable by group or others (mode " + mode +
                               "); it holds the connection's scrambled password: make it 0600.",
                           true);
        } else {
            notePersistent({}, false);
        }
        return;
    }
    // Only a folder an administrator named: beside the program, a missing
    // file is the normal state of a machine without a persistent connection.
    if (!VpnConfig::namedConfigDir()) return;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const bool found = stat(folder.c_str(), &st) == 0 || errno != ENOENT;
    if (!found || !S_ISDIR(st.st_mode)) {
        const char* what = found ? "is not a folder" : "does not exist";
        notePersistent("Persistent configuration folder '" + printable(folder) +
                           "' (registry value persistentConfigDir) " + what +
                           "; the persistent connection cannot be used.",
                       true);
    } else if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        notePersistent("Persistent configuration " + shown + " does not exist.", false);
    } else {
        notePersistent(
            "Persistent configuration " + shown + " cannot be read; the persistent connection cannot be used.", true);
    }
}

}  // namespace

bool userDir(std::string& folder) {
    const std::string home = platform::userConfigHome();
    folder = home.empty() ? std::string() : home + "/Vantrel/VpnClient";
    return !folder.empty();
}

std::string userConfigPath() {
    std::string folder;
    userDir(folder);
    return folder + "/user.cfg";
}

std::string oldConfigPath() {
    std::string folder;
    userDir(folder);
    return folder + "/tvxln.cfg";
}

bool makeUserDir() {
    std::string folder;
    if (!userDir(folder)) {
        errno = ENOENT;
        return false;
    }
    // Each missing level, from the top, is made the user's alone. Homes on
    // network file systems are common, so unlike the known-hosts folder
    // these are not refused there.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string serverPart(std::string_view hostPort) { return std::string(hostPort.substr(0, hostPort.find(':'))); }

int32_t portPart(std::string_view hostPort) {
    const std::size_t colon = hostPort.find(':');
    if (colon == std::string_view::npos) return kDefaultVpnPort;
    return VpnConfig::readPort(hostPort.substr(colon + 1));
}

bool readOrImportUserConfig(VpnConfig& config) {
    if (config.readUserConfig()) return true;
    if (config.errorCode() != kConfigMissing) return false;
    makeUserDir();
    // A missing or broken older file leaves the list empty.
    config.importOldConfig();
    return true;
}

bool VpnConfig::loadPersistent() {
    // Any reader running as root (the service, the helper) trusts only a
    // file and folder of root's; readPersistentText enforces it.
    const bool rootOnly = rootOwnedOnly();
    if (!rootOnly && geteuid() == 0) setRootOwnedOnly(true);
    std::string content;
    std::string refusal;
    const bool ok = readPersistentText(content, &refusal);
    setRootOwnedOnly(rootOnly);
    // Only the service asks for root's files: it alone logs what it found.
    // A refused file or folder was not looked into: its refusal, logged
    // already, is all there is to say.
    if (rootOnly && !refusal.empty()) {
        notePersistent({}, false);
    } else if (rootOnly) {
        checkPersistentFile(persistentPath(), ok);
    }
    return ok && loadText(*this, content, persistentPath(), internal::readConnections);
}

bool VpnConfig::savePersistentConfig() {
    const std::string path = persistentPath();
    xmlNode* connections = nullptr;
    XmlDocPtr doc = internal::newConfigDocument(connections);
    xmlNode* conn = doc ? xmlNewChild(connections, nullptr, BAD_CAST "connection", nullptr) : nullptr;
    const PersistentConn& p = persistentConn();
    bool ok = conn && xmlNewProp(conn, BAD_CAST "type", BAD_CAST "persistent") &&
              internal::writeConnection(conn, p, true) && internal::addText(conn, "fingerprint", p.fingerprint) &&
              internal::addText(conn, "active", p.active ? "1" : "0");
    if (ok) {
        std::string text = internal::serialize(doc.get());
        doc.reset();
        // Root's alone before it takes the old file's place; a file that
        // cannot be protected is not saved at all.
        ok = !text.empty() &&
             platform::replaceFile(path, text, 0600, [](int fd) { return platform::protectPersistentFile(fd); });
        crypto::wipe(text);
    }
    if (!ok) setError(kConfigPersistentNotSaved, "Cannot save persistent configuration into the file '" + path + "'.");
    return ok;
}

bool VpnConfig::readUserConfig() {
    const std::string path = userConfigPath();
    std::string content;
    if (!internal::readFileText(path, content)) {
        setError(kConfigMissing, "File '" + path + "' does not exist.");
        userFile_ = {};
        return false;
    }
    // What the file holds, apart from what the model held before.
    VpnConfig file;
    std::string copy = content;
    if (!loadText(file, copy, path, internal::readConnections)) {
        crypto::wipe(content);
        setError(file.errorCode(), file.errorText());
        return false;
    }
    loadText(*this, content, path, internal::readConnections);
    userFile_.conns = copyUserConns(file.userConns());
    userFile_.settings = file.applicationSettings();
    return true;
}

bool VpnConfig::importOldConfig() { return loadFile(*this, oldConfigPath(), internal::readOldConnections); }

bool VpnConfig::saveUserConfig() {
    const std::string path = userConfigPath();
    const auto failed = [&] {
        setError(kConfigUserNotSaved, "Cannot save user configuration into the file '" + path + "'.");
        return false;
    };
    utils::UniqueFd lock;
    if (!platform::lockWriters(path, userLockWait_, lock)) return failed();
    // The file as it is now; one that cannot be read is not written over.
    VpnConfig onFile;
    std::string content;
    if (internal::readFileText(path, content)) {
        if (!loadText(onFile, content, path, internal::readConnections)) return failed();
    } else if (exists(path)) {
        return failed();
    }
    UserConns merged = mergeUserConns(onFile.userConns(), userFile_.conns, userConns());
    const ApplicationSettings settings =
        applicationSettings() == userFile_.settings ? onFile.applicationSettings() : applicationSettings();
    std::string text = userConfigText(merged, settings);
    const bool ok = !text.empty() && platform::replaceFile(path, text, 0600);
    crypto::wipe(text);
    if (!ok) return failed();
    // Connections the model keeps stay the same objects: callers may hold them.
    std::map<UserKey, std::unique_ptr<UserConn>> own;
    for (auto& conn : userConns_) own.emplace(userKey(*conn), std::move(conn));
    UserConns kept;
    for (const auto& conn : merged) {
        const auto it = own.find(userKey(*conn));
        kept.push_back(it == own.end() ? std::make_unique<UserConn>() : std::move(it->second));
        crypto::wipe(kept.back()->password);
        *kept.back() = *conn;
    }
    userConns_ = std::move(kept);
    *settings_ = settings;
    userFile_.conns = std::move(merged);
    userFile_.settings = settings;
    return true;
}

VpnConfig::UserConn* VpnConfig::findUserConn(const std::string& server, int32_t port) {
    for (const auto& user : userConns())
        if (user->server == server && user->port == port) return user.get();
    return nullptr;
}

VpnConfig::UserConn* VpnConfig::addUserConn() {
    userConns().push_back(std::make_unique<UserConn>());
    return userConns().back().get();
}

}  // namespace vantrel::vpncmgr
