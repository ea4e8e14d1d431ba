/*
 * Keeps named byte blocks in memory and reads and writes values in a per-user native QSettings
 * store, keeping the settings file and its folder owner-only. setSettings must be called before
 * any settings read or write; until then, reads return their defaults and writes return false.
 * Strings are stored in the byte blocks as UTF-8 with a terminating zero byte, and setString and
 * getString can also mirror a string through a settings key. Each settings write narrows the
 * folder to 0700 and the file to 0600 before QSettings syncs, and narrows the file again
 * afterwards.
 */
#include "client/vpnclient/ut/ut_holdall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <cstring>
#include <new>

#include "utils/unique_fd.h"

namespace vantrel::vpnclient::ut {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Makes `folder` and its missing parents 0700; an existing folder of ours
// is narrowed to 0700 as well. A folder of someone else is left alone.
void makePrivateFolder(const QByteArray& folder) {
    // The search starts at index 1 to skip a leading '/', so for "/a/b/c" the loop makes "/a" and
    // then "/a/b"; mkdir errors are ignored.
    for (qsizetype i = folder.indexOf('/', 1); i != -1; i = folder.indexOf('/', i + 1)) {
        ::mkdir(folder.left(i).constData(), kFolderMode);  // existing parents are fine
    }
    ::mkdir(folder.constData(), kFolderMode);
    struct stat st {};
    // lstat does not follow a link, so a symlink at the folder path is not seen as a directory and
    // is left alone; only the permission bits 07777 are compared.
    if (::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != kFolderMode) {
        ::chmod(folder.constData(), kFolderMode);
    }
}

// Creates `file` 0600 when missing (QSettings then keeps that mode when it
// replaces it) and narrows an existing one of ours to 0600. Links are not
// followed.
void makePrivateFile(const QByteArray& file) {
    // O_NOFOLLOW makes open fail on a symlink, and O_NONBLOCK keeps open from blocking on a FIFO;
    // when open fails, nothing is changed.
    utils::UniqueFd fd(::open(file.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd) return;
    struct stat st {};
    // fstat on the open descriptor checks the same file that fchmod then changes.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != kFileMode) {
        ::fchmod(fd.get(), kFileMode);
    }
}

}  // namespace

UtHoldall& UtHoldall::instance() {
    static UtHoldall store;
    return store;
}

void UtHoldall::setSettings(const QString& organisation, const QString& application) {
    // Resetting first destroys the old QSettings, which writes back its pending changes, before
    // the new store is opened.
    settings_.reset();
    settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, organisation, application);
}

QString UtHoldall::settingsFileName() const { return settings_ ? settings_->fileName() : QString(); }

bool UtHoldall::putData(const QString& key, const void* bytes, std::size_t size) {
    // operator[] creates a missing entry, and the old block is released before the new allocation,
    // so if allocation fails the key remains with no data and size 0.
    UtHoldData& entry = map_[key];
    entry.data_.reset();
    entry.size_ = 0;
    // At least one byte is allocated, so a size of 0 still stores a non-null block.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size == 0 ? 1 : size]);
    if (!copy) return false;
    if (size > 0) std::memcpy(copy.get(), bytes, size);
    entry.data_ = std::move(copy);
    entry.size_ = size;
    return true;
}

const UtHoldall::UtHoldData* UtHoldall::data(const QString& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

bool UtHoldall::setString(const QString& key, const QString& value, const QString& settingsKey) {
    const QByteArray utf8 = value.toUtf8();
    // constData() ends in a zero byte: size + 1 stores it too.
    if (!putData(key, utf8.constData(), static_cast<std::size_t>(utf8.size()) + 1)) return false;
    // An empty settingsKey keeps the string in memory only.
    if (settingsKey.isEmpty()) return true;
    return write(settingsKey, value);
}

bool UtHoldall::setString(const QString& key, const char* value, const QString& settingsKey) {
    return setString(key, QString::fromLatin1(value), settingsKey);
}

QString UtHoldall::getString(const QString& key, const QString& defaultValue, const QString& settingsKey) {
    if (settingsKey.isEmpty()) {
        const UtHoldData* entry = data(key);
        if (!entry) return defaultValue;
        // A key that exists but holds no bytes gives an empty string, not defaultValue.
        if (!entry->data() || entry->size() == 0) return QString();
        // Up to the first zero byte, never past the block.
        const std::size_t length = ::strnlen(entry->data(), entry->size());
        return QString::fromUtf8(entry->data(), static_cast<qsizetype>(length));
    }
    // With a settings key, the stored value (or defaultValue) is copied into the in-memory entry
    // without being written back, so later reads by key alone see it.
    const QString value = readString(settingsKey, defaultValue);
    setString(key, value);
    return value;
}

QString UtHoldall::normaliseKey(const QString& settingsKey) {
    // The key gets one leading slash and loses any trailing ones: "a/b/" becomes "/a/b", and "/"
    // or "///" becomes "/".
    QString key = settingsKey;
    if (!key.startsWith(QLatin1Char('/'))) key.prepend(QLatin1Char('/'));
    while (key.size() > 1 && key.endsWith(QLatin1Char('/'))) key.chop(1);
    return key;
}

bool UtHoldall::write(const QString& settingsKey, const QVariant& value) {
    if (!settings_) return false;
    // QFile::encodeName gives the byte paths that the POSIX calls below need.
    const QByteArray file = QFile::encodeName(settings_->fileName());
    const QByteArray folder = QFile::encodeName(QFileInfo(settings_->fileName()).absolutePath());
    makePrivateFolder(folder);
    // Both the folder and the file are prepared before the write, so the values go into an
    // owner-only folder and file.
    makePrivateFile(file);
    settings_->setValue(normaliseKey(settingsKey), value);
    settings_->sync();
    // Whatever mode the replacement was made with, the settings stay ours.
    makePrivateFile(file);
    return true;
}

bool UtHoldall::writeInt(const QString& settingsKey, int value) { return write(settingsKey, value); }
bool UtHoldall::writeBool(const QString& settingsKey, bool value) { return write(settingsKey, value); }
bool UtHoldall::writeString(const QString& settingsKey, const QString& value) { return write(settingsKey, value); }

int UtHoldall::readInt(const QString& settingsKey, int defaultValue) {
    if (!settings_) return defaultValue;
    bool ok = false;
    // A stored value that does not convert to int, such as "abc", yields defaultValue rather than
    // 0.
    const int value = settings_->value(normaliseKey(settingsKey), defaultValue).toInt(&ok);
    return ok ? value : defaultValue;
}

bool UtHoldall::readBool(const QString& settingsKey, bool defaultValue) {
    if (!settings_) return defaultValue;
    return settings_->value(normaliseKey(settingsKey), defaultValue).toBool();
}

QString UtHoldall::readString(const QString& settingsKey, const QString& defaultValue) {
    if (!settings_) return defaultValue;
    return settings_->value(normaliseKey(settingsKey), defaultValue).toString();
}

}  // namespace vantrel::vpnclient::ut
