/*
 * Carries out the reads and saves that config.h declares, each guarded by its own read flag. A
 * read sets its flag when the file loads or is missing. On any other failure the read shows a
 * critical box and leaves the flag clear, and every save refuses while its flag is clear. The file
 * also wires the singleton to the process-wide model and certificate store. It holds the duplicate
 * filter that runs after a user read, the folder maker used when a file is missing, and
 * DefaultConfig's one read of the older settings.
 */
#include "client/vpnclient/config.h"

#include <sys/stat.h>

#include <cerrno>

#include <QCoreApplication>
#include <QFile>
#include <utility>

#include "client/vpnclient/certs/cert_store.h"
#include "client/vpnclient/gui_helpers.h"
#include "client/vpnclient/message_box.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {
namespace {

// A user.cfg that is there but cannot be read is not "missing": importing
// the older file would have the next save overwrite it.
bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling link counts as present. Any error but ENOENT (for
    // example EACCES on a parent folder) also counts as present, so readUser reports the error
    // instead of importing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The store's boxes name the file, the reason and what follows.
QString storeReadText(const CertStoreAccess& store) {
    // %1 is the store's path decoded from the local 8-bit encoding, and %2 is the system's text
    // for the store's last errno.
    return QCoreApplication::translate("Config",
                                       "The store of accepted server certificates \"%1\" cannot be read: %2.\n\nUntil "
                                       "it can be read, you are asked about every server's certificate again, and no "
                                       "answer is saved.")
        .arg(QFile::decodeName(store.path().c_str()), systemErrorText(store.lastErrno()));
}

// The path is empty when no store is set (see saveStore).
QString storeSaveText(const std::string& path, int error) {
    return QCoreApplication::translate("Config",
                                       "The store of accepted server certificates \"%1\" cannot be saved: %2.\n\nYour "
                                       "answers hold until Vantrel VPN Client ends; unless a later save succeeds, you "
                                       "are asked about those servers again after that.")
        .arg(QFile::decodeName(path.c_str()), systemErrorText(error));
}

}  // namespace

Config& Config::instance() {
    // Function-local statics are built on the first call. The store is declared first, so it is
    // built before the config that points at it and destroyed after it.
    static CertStoreAdapter<certs::CertStore> store(certs::CertStore::instance());
    static Config config(vpncmgr::VpnConfig::instance(), &store);
    return config;
}

// The default saver lets the model write persistent.cfg itself.
Config::Config(vpncmgr::VpnConfig& model, CertStoreAccess* store)
    : model_(model), store_(store), persistentSaver_([](vpncmgr::VpnConfig& m) { return m.savePersistentConfig(); }) {}

void Config::setPersistentSaver(PersistentSaver saver) {
    // An empty function is ignored, so persistentSaver_ is never empty and savePersistent may call
    // it unchecked.
    if (saver) persistentSaver_ = std::move(saver);
}

void Config::readUser(QWidget* parent) {
    if (userRead_) return;
    if (model_.readUserConfig()) {
        userRead_ = true;
    } else if (model_.errorCode() == vpncmgr::kConfigMissing && !exists(vpncmgr::userConfigPath())) {
        createDirectoryPath(userDataDir());
        model_.importOldConfig();  // a missing or broken older file leaves the list empty
        userRead_ = true;
    } else {
        criticalBox(parent, QCoreApplication::translate("Config", "Cannot read user configuration."));
        // Returns without setting the flag, so the next readUser tries again and saveUser keeps
        // refusing.
        return;
    }
    // Runs after both a read and an import. For example, the connections a:443, a:444, a:443 keep
    // only the first two.
    removeDuplicateUserConns(model_);
}

void Config::readPersistent(QWidget* parent) {
    if (persistentRead_) return;
    if (model_.loadPersistent()) {
        persistentRead_ = true;
    } else if (model_.errorCode() == vpncmgr::kConfigMissing) {
        createDirectoryPath(adminDir());
        persistentRead_ = true;
    } else {
        criticalBox(parent, QCoreApplication::translate("Config", "Cannot read persistent configuration."));
    }
}

void Config::readStore(QWidget* parent) {
    if (storeRead_) return;
    // No store, a successful load, or kLoadFailed (no file: an empty store) all count as read. Any
    // other failure leaves the flag clear and shows a box at each call.
    if (!store_ || store_->load() || store_->lastError() == CertStoreAccess::kLoadFailed) {
        storeRead_ = true;
    } else {
        criticalBox(parent, storeReadText(*store_));
    }
}

bool Config::saveUser(QWidget* parent) {
    // An unread file is never written, so a damaged file stays as it was.
    if (userRead_ && model_.saveUserConfig()) return true;
    criticalBox(parent, QCoreApplication::translate("Config", "Cannot save user configuration."));
    return false;
}

bool Config::savePersistent(QWidget* parent) {
    // The saver is not even called while the persistent file is unread.
    if (persistentRead_ && persistentSaver_(model_)) return true;
    criticalBox(parent, QCoreApplication::translate("Config", "Cannot save persistent configuration."));
    return false;
}

bool Config::saveStore(QWidget* parent) {
    // A store that could not be read at start may have been mended since.
    if (!storeRead_ && store_ && (store_->load() || store_->lastError() == CertStoreAccess::kLoadFailed)) {
        storeRead_ = true;
    }
    if (storeRead_ && store_ && store_->save()) return true;
    // Without a store the box names an empty path with the reason for ENOENT.
    criticalBox(parent, store_ ? storeSaveText(store_->path(), store_->lastErrno()) : storeSaveText({}, ENOENT));
    return false;
}

void removeDuplicateUserConns(vpncmgr::VpnConfig& model) {
    auto& conns = model.userConns();
    for (std::size_t i = 0; i < conns.size(); ++i) {
        // j is not advanced after an erase, because the next element moves into position j. With
        // the ports 443, 444, 443, 443 on one server, positions 2 and 3 are removed in turn.
        for (std::size_t j = i + 1; j < conns.size();) {
            if (conns[j]->server == conns[i]->server && conns[j]->port == conns[i]->port) {
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                ++j;
            }
        }
    }
}

void createDirectoryPath(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    // The search starts at 1 so a leading slash makes no empty mkdir. For "/a/b/c" the loop makes
    // "/a" and "/a/b", and the final call makes "/a/b/c".
    for (qsizetype i = path.indexOf('/', 1); i != -1; i = path.indexOf('/', i + 1)) {
        ::mkdir(path.left(i).constData(), 0700);
    }
    // An empty path makes nothing; each mkdir's result is ignored and its mode is reduced by the
    // umask.
    if (!path.isEmpty()) ::mkdir(path.constData(), 0700);
}

DefaultConfig& DefaultConfig::instance() {
    static DefaultConfig config;
    return config;
}

void DefaultConfig::load() {
    ut::UtHoldall& store = ut::UtHoldall::instance();
    // Leaves the store pointed at the older settings; both values fall back to true and empty when
    // absent.
    store.setSettings(ut::kSettingsOrganisation, ut::kLegacySettingsApplication);
    enableBalloon_ = store.readBool(ut::kLegacyKeyEnableBalloon, true);
    language_ = store.readString(ut::kLegacyKeyPreferredLanguage, QString());
}

}  // namespace vantrel::vpnclient
