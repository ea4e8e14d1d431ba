#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace vantrel::vpncmgr {
class VpnConfig;
}

class QWidget;

// The GUI's one door to its three files: the user's connections (user.cfg),
// the persistent connection (persistent.cfg) and the accepted server
// certificates. Each file is read at most once per run; a file that could
// not be read is never written, so a damaged file is not overwritten with an
// empty model. The certificate store alone is tried again at each save (its
// save lays this run's answers over the file as it is then, as user.cfg's
// lays this run's connections over it). Failures are critical boxes
// (messageBox) with the program's title. GUI thread only.
namespace vantrel::vpnclient {

// What Config needs of the accepted-certificate store.
class CertStoreAccess {
public:
    // lastError() after a load that found no file: an empty store. Any
    // other failed load leaves the store unread, and then not written until
    // a load at a later save succeeds.
    static constexpr int kLoadFailed = 1;

    virtual ~CertStoreAccess() = default;
    virtual bool load() = 0;
    virtual bool save() = 0;
    virtual int lastError() const = 0;
    // Why the last load or save failed (an errno), and the file's path.
    virtual int lastErrno() const = 0;
    virtual std::string path() const = 0;
};

// Any store with load(), save() and lastError() of those meanings.
template <class Store>
class CertStoreAdapter : public CertStoreAccess {
public:
    explicit CertStoreAdapter(Store& store) : store_(store) {}
    bool load() override { return store_.load(); }
    bool save() override { return store_.save(); }
    int lastError() const override { return store_.lastError(); }
    int lastErrno() const override { return store_.lastErrno(); }
    std::string path() const override { return store_.path(); }

private:
    Store& store_;
};

class Config : public QObject {
    Q_OBJECT
public:
    // Writes persistent.cfg from the model; true when written.
    using PersistentSaver = std::function<bool(vpncmgr::VpnConfig&)>;

    // The process's access to VpnConfig::instance().
    static Config& instance();

    // `model` must outlive the object. Without a store, readStore finds an
    // empty store and saveStore fails.
    explicit Config(vpncmgr::VpnConfig& model, CertStoreAccess* store = nullptr);

    // The accepted-certificate store; must outlive its use.
    void setStore(CertStoreAccess* store) { store_ = store; }
    // Who writes persistent.cfg: by default the model itself (which only root
    // may do); the program without root hands it to the elevated helper.
    void setPersistentSaver(PersistentSaver saver);

    void readUser(QWidget* parent);
    void readPersistent(QWidget* parent);
    void readStore(QWidget* parent);
    bool saveUser(QWidget* parent);
    bool savePersistent(QWidget* parent);
    bool saveStore(QWidget* parent);

    bool userRead() const { return userRead_; }
    bool persistentRead() const { return persistentRead_; }
    bool storeRead() const { return storeRead_; }

    vpncmgr::VpnConfig& model() { return model_; }

private:
    vpncmgr::VpnConfig& model_;
    CertStoreAccess* store_;
    PersistentSaver persistentSaver_;
    bool userRead_ = false;
    bool persistentRead_ = false;
    bool storeRead_ = false;
};

// Removes every later user connection with the same server text and port as
// an earlier one.
void removeDuplicateUserConns(vpncmgr::VpnConfig& model);

// Creates each folder of `folder` from the top down; failures (an existing
// folder among them) are ignored. New folders are 0700.
void createDirectoryPath(const QString& folder);

// What older installations left for two settings: the settings of
// organisation "Vantrel", application "VPNClient", only read.
class DefaultConfig {
public:
    static DefaultConfig& instance();
    DefaultConfig() = default;
    virtual ~DefaultConfig() = default;

    // Points the settings store at the older settings and reads
    // "/enableBaloon" (default true) and "/preferredLanguage1" (default
    // empty). The caller points the store at "tvxgui" afterwards.
    void load();
    bool enableBalloon() const { return enableBalloon_; }
    const QString& language() const { return language_; }

private:
    bool enableBalloon_ = true;
    QString language_;
};

}  // namespace vantrel::vpnclient
