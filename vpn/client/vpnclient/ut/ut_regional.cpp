/*
 * Locates the GUI's translation files and checks that the loaded translations match the program.
 * translationsFolder chooses a folder from the program folder given to the constructor.
 * findTranslation and filterLanguages both list the .qm files in that folder through
 * translationFiles: the first picks one file by language, the second narrows a list of language
 * codes. checkTranslationVersions reads version stamps that must already be stored in UtHoldall
 * and asks QCoreApplication to translate each one.
 */
#include "client/vpnclient/ut/ut_regional.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"

namespace vantrel::vpnclient::ut {
namespace {

// Pairs a translation context with the UtHoldall key that holds that stamp's version text.
struct Stamp {
    const char* context;
    const char* key;
};

// A matching translation turns each stamp's value into "ok" in its context.
constexpr Stamp kStamps[] = {
    {"_TS_VERSION_LIBPLUGIN", kUtHoldTsVersionLibplugin},
    {"_TS_VERSION_APP", kUtHoldTsVersionApp},
};
// For lupdate: the stamps' source texts.
[[maybe_unused]] constexpr const char* kStampSources[] = {
    QT_TRANSLATE_NOOP("_TS_VERSION_LIBPLUGIN", "8.6.12.0"),
    QT_TRANSLATE_NOOP("_TS_VERSION_APP", "9.3.2.0"),
};

// Files only, those whose suffix is "qm" in any letter case, in the folder's
// own order.
QFileInfoList translationFiles(const QString& folder) {
    QFileInfoList out;
    // QDir::Hidden also lists names that start with a dot; Unsorted keeps the directory's own
    // order, which decides the winner when two files share a base name but differ in suffix case.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // suffix() is the text after the last dot, so "tvxgui.it.old.qm" passes here and is judged
        // by its base name later.
        if (entry.suffix().toLower() == QLatin1String("qm")) out.append(entry);
    }
    return out;
}

}  // namespace

UtRegional& UtRegional::instance() {
    // A function-local static, built on the first call from the application folder known at that
    // moment and kept for the rest of the process.
    static UtRegional regional(QCoreApplication::applicationDirPath());
    return regional;
}

UtRegional::UtRegional(const QString& programFolder) : programFolder_(programFolder) {}

QString UtRegional::translationsFolder() const {
    const QString beside = programFolder_ + QStringLiteral("/translations");
    if (QFileInfo(beside).isDir()) return beside;
    const QString installed = QDir::cleanPath(programFolder_ + QStringLiteral("/../share/vantrel/translations"));
    if (QFileInfo(installed).isDir()) return installed;
    // When neither folder exists, the path beside the program is still returned; callers test
    // isDir themselves and then find nothing.
    return beside;
}

// QLocale() is the default locale, which QLocale::setDefault changes; its name() is like "de_AT",
// and left(2) gives "de".
QString UtRegional::systemLanguage() { return QLocale().name().left(2); }

// One pass over the files: an exact match for the wanted language returns at once, while the
// system language's file and the English file are remembered. Example with system "de" and files
// for de, en and fr: preferred "ja" has no file, so the de file is returned; with system "ja"
// there is no system file either, so the en file is returned.
QString UtRegional::findTranslation(const QString& baseName, const QString& preferred) const {
    const QString system = systemLanguage();
    const QString wanted = preferred.isEmpty() ? system : preferred;
    const QString folder = translationsFolder();
    if (!QFileInfo(folder).isDir()) return QString();
    QString second;
    QString third;
    for (const QFileInfo& file : translationFiles(folder)) {
        const QString name = file.completeBaseName();
        // completeBaseName drops only the last suffix, so "tvxgui.de.qm" gives "tvxgui.de". The
        // comparison with base name plus code is case-sensitive.
        if (name == baseName + wanted) return file.absoluteFilePath();
        if (name == baseName + system) second = file.absoluteFilePath();
        if (name == baseName + QLatin1String("en")) third = file.absoluteFilePath();
    }
    return second.isEmpty() ? third : second;
}

void UtRegional::filterLanguages(QStringList& codes, const QString& baseName) const {
    QSet<QString> available;
    const QString folder = translationsFolder();
    if (QFileInfo(folder).isDir()) {
        // The match is not anchored at its end: for "tvxgui.de.old" group 1 is "tvxgui." and group
        // 2 is "de", so parts after the code still count.
        static const QRegularExpression pattern("([^.]*\\.)([a-zA-Z]{2})");
        for (const QFileInfo& file : translationFiles(folder)) {
            const QRegularExpressionMatch match = pattern.match(file.completeBaseName());
            if (!match.hasMatch()) continue;
            // An empty base name accepts any prefix, so "other.it" then offers "it".
            if (!baseName.isEmpty() && match.captured(1) != baseName) continue;
            available.insert(match.captured(2).toLower());
        }
    }
    // Walks backwards so that removeAt does not shift indices still to be visited. Available codes
    // are lower case and codes are compared as given, so a code like "DE" is always removed;
    // without a folder every code goes.
    for (qsizetype i = codes.size() - 1; i >= 0; --i) {
        if (!available.contains(codes[i])) codes.removeAt(i);
    }
}

// A stamp with no stored text is skipped and counts as confirmed, so with no stamps stored the
// result is true. A stored stamp is confirmed only when its translation reads "ok" in any letter
// case; without a matching translation, translate returns the source text, which is not "ok".
bool UtRegional::checkTranslationVersions() const {
    bool all = true;
    for (const Stamp& stamp : kStamps) {
        const QString value = UtHoldall::instance().getString(stamp.key);
        if (value.isEmpty()) continue;
        const QByteArray source = value.toUtf8();
        const bool confirmed =
            QCoreApplication::translate(stamp.context, source.constData()).toLower() == QLatin1String("ok");
        CDebugObject::instance().log(confirmed ? kDebugLevelInfo : kDebugLevelError, "%s=%s", stamp.context,
                                     source.constData());
        all = all && confirmed;
    }
    return all;
}

}  // namespace vantrel::vpnclient::ut
