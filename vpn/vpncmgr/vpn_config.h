#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {
class Registry;
}

namespace vantrel::vpncmgr {

// Why the last load or save of a configuration file failed.
enum ConfigLoadError : int {
    kConfigOk = 0,
    kConfigMissing = 1,  // missing, unreadable, or refused as untrusted
    kConfigNotParsed = 2,
    kConfigNoRoot = 3,
    kConfigWrongRoot = 4,  // root is not "config"
    kConfigPersistentNotSaved = 5,
    kConfigUserNotSaved = 6,
};

// The in-memory model of the client's configuration files: the machine-wide
// persistent connection (persistent.cfg) and the user's own connections and
// settings (user.cfg). Shared by the service, the tray program and the
// helper. No locks: each program uses it from one thread at a time.
class VpnConfig {
public:
    // One configured connection. Texts are UTF-8.
    class Connection {
    public:
        Connection() = default;
        // Wipes the password.
        virtual ~Connection();
        Connection(const Connection&) = default;
        Connection& operator=(const Connection&) = default;

        std::string description;
        std::string server;  // host name or address as entered, without port
        int32_t port = 0;    // 0 until set
        std::string username;
        std::string password;  // clear text in memory; scrambled only in files

    protected:
        friend class VpnConfig;
        // Field by field, the password included; `other` is of this object's
        // own type (equalConnections checks that first).
        virtual bool sameFields(const Connection& other) const;
    };

    class PersistentConn : public Connection {
    public:
        std::string fingerprint;  // accepted server certificate, "AA:BB:..."
        bool active = false;      // the service keeps this connection up

    protected:
        bool sameFields(const Connection& other) const override;
    };

    class UserConn : public Connection {
    public:
        bool savePassword = false;  // the password is stored in user.cfg
        bool persistent = false;    // last used as the persistent connection

    protected:
        bool sameFields(const Connection& other) const override;
    };

    struct ApplicationSettings {
        bool showStatus = false;
        std::string language;

        bool operator==(const ApplicationSettings&) const = default;
    };

    // The process's model, built on first use, destroyed at exit.
    static VpnConfig& instance();

    // An empty model: empty persistent connection (port 0, inactive),
    // default settings, error 0. Obtains Encrypter::instance() first, so
    // that the scrambler outlives the process's model.
    VpnConfig();
    virtual ~VpnConfig();
    VpnConfig(const VpnConfig&) = delete;
    VpnConfig& operator=(const VpnConfig&) = delete;

    // --- where persistent.cfg lives ------------------------------------------

    // The folder of persistent.cfg: the registry value "persistentConfigDir"
    // of "SOFTWARE\Vantrel\tvxgui" taken as it is, else the folder of the
    // running program. False (and `folder` empty) when neither is known.
    static bool configDir(std::string& folder);
    // The registry value alone: the folder an administrator named, if any.
    static std::optional<std::string> namedConfigDir();
    // configDir followed by "/persistent.cfg" (also after a folder written
    // with a trailing backslash).
    static std::string persistentPath();
    // The registry configDir reads; null: the machine's. For the program's
    // test root and for tests; must outlive its use.
    static void setRegistry(platform::Registry* registry);
    // The registry set above, or the machine's.
    static platform::Registry& registry();

    // Whether persistent.cfg and its folder must be owned by root and not
    // writable by group or others, and every folder above only root's to
    // change, before they are read (the service sets it).
    static void setRootOwnedOnly(bool on);
    static bool rootOwnedOnly();
    // Why a root reader refuses the folder of persistentPath() (the rule
    // rootOwnedOnly() applies), for a writer that must not save a file the
    // service will not use; empty when the folder is trusted or cannot be
    // opened (the save then fails by itself).
    static std::string persistentFolderDistrust();

    // Reads the bytes of persistentPath() for the loader. Under
    // rootOwnedOnly() an untrusted file or folder, or a link, is refused and
    // the reason goes to the error log and the error text. False with
    // kConfigMissing and its text set when the file is missing, unreadable
    // or refused; `refusal` (when given) is then the reason of a refusal,
    // empty for the others.
    bool readPersistentText(std::string& content, std::string* refusal = nullptr);

    // --- ports ------------------------------------------------------------------

    // The port's decimal text; a port outside 1-65535 is written as "4090".
    static std::string portText(int32_t port);
    // The reverse, as every reader of a "port" element does it: the leading
    // decimal digits (0 when there are none); outside 1-65535 gives 4090.
    static int32_t readPort(std::string_view text);

    // --- connections -------------------------------------------------------------

    // Whether the two connections are of the same kind and the same in every
    // field (texts exactly, the password's included; ports as they are
    // written, so 0 equals 4090).
    static bool equalConnections(const Connection& a, const Connection& b);

    PersistentConn& persistentConn() { return *persistent_; }
    // Replaces the persistent connection; references to the old one die.
    void setPersistentConn(std::unique_ptr<PersistentConn> connection);

    const std::vector<std::unique_ptr<UserConn>>& userConns() const { return userConns_; }
    std::vector<std::unique_ptr<UserConn>>& userConns() { return userConns_; }
    void clearUserConns() { userConns_.clear(); }

    ApplicationSettings& applicationSettings() { return *settings_; }
    void setApplicationSettings(std::unique_ptr<ApplicationSettings> settings);

    // The last failure of a load or save; a success leaves them as they were.
    ConfigLoadError errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }
    void setError(ConfigLoadError code, std::string text);

    // File readers and writers (persistent.cfg, user.cfg) live beside the
    // model in files of their own.
    bool loadPersistent();
    bool savePersistentConfig();
    // Reads user.cfg into the model, and remembers what the file held.
    bool readUserConfig();
    // Writes user.cfg under its writers' lock (user.cfg.lock), atomically:
    // the file as it is now (another copy of the program with this home,
    // also on another machine, may have saved since) with what this model
    // changed since user.cfg was last read or written through it laid over
    // it. Connections are told apart by server and port: one added or
    // changed here replaces the file's or is appended, one removed here is
    // removed; the settings are the file's unless changed here. The model
    // becomes the result. A file that is there but cannot be read as a
    // configuration is left as it is, and the save fails.
    bool saveUserConfig();
    // How long saveUserConfig waits for another writer (10 s by default).
    void setUserLockWait(std::chrono::milliseconds wait) { userLockWait_ = wait; }
    bool importOldConfig();
    UserConn* findUserConn(const std::string& server, int32_t port);
    UserConn* addUserConn();

private:
    // Declared in this order so that the destructor frees the user
    // connections first, then the persistent connection, then the settings.
    std::unique_ptr<ApplicationSettings> settings_;
    std::unique_ptr<PersistentConn> persistent_;
    std::vector<std::unique_ptr<UserConn>> userConns_;
    ConfigLoadError errorCode_ = kConfigOk;
    std::string errorText_;
    // user.cfg as this model last read or wrote it: what a save compares
    // the model with to find this run's changes.
    struct UserFile {
        std::vector<std::unique_ptr<UserConn>> conns;
        ApplicationSettings settings;
    };
    UserFile userFile_;
    std::chrono::milliseconds userLockWait_ = std::chrono::seconds(10);
};

// The default port of the VPN server.
inline constexpr int32_t kDefaultVpnPort = 4090;

}  // namespace vantrel::vpncmgr
