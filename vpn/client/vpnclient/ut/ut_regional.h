#pragma once

#include <QString>
#include <QStringList>

// The GUI's translation files: tvxgui.<language>.qm in the "translations"
// folder beside the program (installed: share/vantrel/translations beside
// its bin folder).
namespace vantrel::vpnclient::ut {

// The GUI's base name of its translation files.
inline constexpr char kTranslationBaseName[] = "tvxgui.";

class UtRegional {
public:
    // The process-wide object; keeps the program's folder of its first use.
    static UtRegional& instance();

    // `programFolder` is the program's folder (QCoreApplication's).
    explicit UtRegional(const QString& programFolder);
    virtual ~UtRegional() = default;

    // The folder "translations" beside the program, else the installed
    // <prefix>/share/vantrel/translations for a program in <prefix>/bin.
    QString translationsFolder() const;

    // The first two letters of Qt's default locale ("de" for de_AT).
    static QString systemLanguage();

    // The file for `preferred` (the system language when empty); else the
    // system language's, else English; empty when none exists.
    QString findTranslation(const QString& baseName, const QString& preferred) const;
    // Removes the codes that have no translation file.
    void filterLanguages(QStringList& codes, const QString& baseName) const;
    // Whether each version stamp stored in UtHoldall translates to "ok" in
    // its context; one debug line per stamp (level 10 confirmed, 9 not).
    bool checkTranslationVersions() const;

private:
    QString programFolder_;
};

}  // namespace vantrel::vpnclient::ut
