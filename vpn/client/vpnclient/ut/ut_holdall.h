#pragma once

#include <QSettings>
#include <QString>

#include <cstddef>
#include <map>
#include <memory>

// The tray program's one store of named texts that live only while it runs
// (title, translation stamps) and its single access point to the user's GUI
// settings. Nothing else in the program opens a QSettings of its own.
namespace vantrel::vpnclient::ut {

class UtHoldall {
public:
    // A copy of a byte block; a text is its UTF-8 form and one zero byte.
    class UtHoldData {
    public:
        virtual ~UtHoldData() = default;
        const char* data() const { return data_.get(); }
        std::size_t size() const { return size_; }

    private:
        friend class UtHoldall;
        std::unique_ptr<char[]> data_;
        std::size_t size_ = 0;
    };

    // The process-wide store: empty, without settings until setSettings.
    static UtHoldall& instance();

    UtHoldall() = default;
    virtual ~UtHoldall() = default;
    UtHoldall(const UtHoldall&) = delete;
    UtHoldall& operator=(const UtHoldall&) = delete;

    // Replaces the settings object by the user-scope settings of the pair.
    // The settings folder ($XDG_CONFIG_HOME/Vantrel) is made 0700 and the
    // file kept 0600 when it is written: QSettings itself leaves both to the
    // umask.
    void setSettings(const QString& organisation, const QString& application);
    bool hasSettings() const { return settings_ != nullptr; }

    // Stores a copy of `size` bytes under `key` (exact key). False when the
    // copy cannot be allocated; an existing entry is then left empty.
    bool putData(const QString& key, const void* bytes, std::size_t size);
    // The entry under `key`, null when absent.
    const UtHoldData* data(const QString& key) const;

    // Stores `value` under `key` and, with a settings key, also writes it to
    // the settings (false without a settings object).
    bool setString(const QString& key, const QString& value, const QString& settingsKey = {});
    bool setString(const QString& key, const char* value, const QString& settingsKey = {});
    // Without a settings key: the stored text or `defaultValue` (not stored).
    // With one: the setting (or `defaultValue`), stored under `key` and
    // returned.
    QString getString(const QString& key, const QString& defaultValue = {}, const QString& settingsKey = {});

    // Straight to and from the settings, never the map. Writes are false and
    // reads give the default without a settings object.
    bool writeInt(const QString& settingsKey, int value);
    bool writeBool(const QString& settingsKey, bool value);
    bool writeString(const QString& settingsKey, const QString& value);
    int readInt(const QString& settingsKey, int defaultValue);
    bool readBool(const QString& settingsKey, bool defaultValue);
    QString readString(const QString& settingsKey, const QString& defaultValue);

    // "/" in front, none at the end: TrayWnd/width/ -> /TrayWnd/width.
    static QString normaliseKey(const QString& settingsKey);
    // The file behind the settings object; empty without one.
    QString settingsFileName() const;

private:
    bool write(const QString& settingsKey, const QVariant& value);

    std::map<QString, UtHoldData> map_;
    std::unique_ptr<QSettings> settings_;
};

// The in-memory keys set at start-up (never persisted).
inline constexpr char kUtHoldAppTitle[] = "utHoldAppTitle";
inline constexpr char kUtHoldTsVersionLibutils[] = "utHoldTsVersionLibutils";
inline constexpr char kUtHoldTsVersionLibplugin[] = "utHoldTsVersionLibplugin";
inline constexpr char kUtHoldTsVersionApp[] = "utHoldTsVersionApp";
// Their values.
inline constexpr char kTsVersionLibutils[] = "7.7.18.0";
inline constexpr char kTsVersionLibplugin[] = "8.6.12.0";
inline constexpr char kTsVersionApp[] = "9.3.2.0";

// The settings of organisation "Vantrel", application "tvxgui", and the
// older ones of application "VPNClient" (only read).
inline constexpr char kSettingsOrganisation[] = "Vantrel";
inline constexpr char kSettingsApplication[] = "tvxgui";
inline constexpr char kLegacySettingsApplication[] = "VPNClient";

// Settings keys of the program.
inline constexpr char kKeyServiceAddress[] = "/serviceAddress";
inline constexpr char kDefaultServiceAddress[] = "127.0.0.1";
inline constexpr char kKeyPreferredLanguage[] = "/preferredLanguage";
inline constexpr char kKeyEnableBalloonMsg[] = "/enableBalloonMsg";
inline constexpr char kKeyLastConnected[] = "/lastConnected";
inline constexpr char kLegacyKeyEnableBalloon[] = "/enableBaloon";
inline constexpr char kLegacyKeyPreferredLanguage[] = "/preferredLanguage1";

}  // namespace vantrel::vpnclient::ut
