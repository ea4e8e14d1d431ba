/*
 * Builds the settings dialog's language list and moves its two settings between the dialog and the
 * UtHoldall store. The constructor keeps only the kLanguages rows whose code is still in `codes`
 * after filterLanguages, sorts them by their own names and puts an "Automatic" row with an empty
 * code at row 0, so a combo box index is also an index into languages_. loadData selects the
 * stored language's row and saveData writes back the selected row's code, which is empty for
 * Automatic.
 */
#include "client/vpnclient/settings_dlg.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QIcon>
#include <QStringList>
#include <QStyledItemDelegate>

#include <algorithm>

#include "client/vpnclient/config.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_regional.h"
#include "client/vpnclient/ut/ut_system.h"

namespace vantrel::vpnclient {

namespace {

struct LanguageRow {
    const char* code;
    const char* name;  // UTF-8
};

constexpr LanguageRow kLanguages[] = {
    {"zh", "中文"},     {"cs", "Čeština"},    {"hr", "Hrvatski"}, {"nl", "Nederlands"},
    {"en", "English"},  {"fr", "Français"},   {"de", "Deutsch"},  {"hu", "Magyar"},
    {"it", "Italiano"}, {"ja", "日本語"},     {"pl", "Polski"},   {"pt", "Português"},
    {"ru", "Русский"},  {"sk", "Slovenčina"}, {"es", "Español"},  {"sv", "Svenska"},
};

QPixmap flagOf(const QString& code) { return QPixmap(QStringLiteral(":/lang_%1.png").arg(code)); }

}  // namespace

SettingsDlg::SettingsDlg(QWidget* parent) : VDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint) {
    setWindowTitle(QCoreApplication::translate("SettingsDlg", "Vantrel VPN Client Settings"));
    // The form's width cut a longer (translated) title.
    ut::utFitTitle(this);
    QStringList codes;
    // The codes are plain ASCII, so Latin-1 decoding gives them unchanged.
    for (const LanguageRow& row : kLanguages) codes << QString::fromLatin1(row.code);
    ut::UtRegional::instance().filterLanguages(codes, QString::fromLatin1(ut::kTranslationBaseName));
    for (const LanguageRow& row : kLanguages) {
        const QString code = QString::fromLatin1(row.code);
        if (codes.contains(code)) languages_.push_back({code, QString::fromUtf8(row.name), flagOf(code)});
    }
    // stable_sort keeps table order for names that compare equal; sorting before Automatic is
    // inserted keeps that row first.
    std::stable_sort(languages_.begin(), languages_.end(), [](const Language& a, const Language& b) {
        return QString::localeAwareCompare(a.name, b.name) < 0;
    });
    const QString system = ut::UtRegional::systemLanguage();
    const bool systemListed = std::any_of(languages_.begin(), languages_.end(),
                                          [&](const Language& language) { return language.code == system; });
    // The Automatic row shows the system language's flag only when that language is itself listed,
    // else the generic :/lang.png icon.
    languages_.insert(languages_.begin(), {QString(), QCoreApplication::translate("SettingsDlg", "Automatic"),
                                           systemListed ? flagOf(system) : QPixmap(QStringLiteral(":/lang.png"))});
    m_cboLanguage->clear();
    for (const Language& language : languages_) m_cboLanguage->addItem(QIcon(language.flag), language.name);
    // As many visible rows as languages, so the open list needs no scroll bar.
    m_cboLanguage->setMaxVisibleItems(static_cast<int>(languages_.size()));
    // The open list is as wide as its longest row. Its rows are drawn as
    // list rows (flag and name): the style's menu rows keep room for a check
    // mark that their width does not count, which cut the longest name.
    m_cboLanguage->setItemDelegate(new QStyledItemDelegate(m_cboLanguage));
    QAbstractItemView* list = m_cboLanguage->view();
    // The widest row plus the frame on both sides.
    list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth());
}

void SettingsDlg::loadData() {
    ut::UtHoldall& holdall = ut::UtHoldall::instance();
    const QString preferred = holdall.readString(ut::kKeyPreferredLanguage, DefaultConfig::instance().language());
    // Row 0 is Automatic, so a stored code that is empty or was filtered out at construction
    // selects it.
    loadedRow_ = 0;
    for (std::size_t i = 0; i < languages_.size(); ++i) {
        if (languages_[i].code == preferred) {
            loadedRow_ = static_cast<int>(i);
            break;
        }
    }
    m_cboLanguage->setCurrentIndex(loadedRow_);
    m_chkEnableBalloonMsg->setChecked(
        holdall.readBool(ut::kKeyEnableBalloonMsg, DefaultConfig::instance().enableBalloon()));
}

void SettingsDlg::saveData() {
    ut::UtHoldall& holdall = ut::UtHoldall::instance();
    const int row = selectedRow();
    // currentIndex is -1 when nothing is selected; that, or any index out of range, stores the
    // empty code, the same as Automatic.
    const QString code = row >= 0 && row < static_cast<int>(languages_.size()) ? languages_[row].code : QString();
    holdall.writeString(ut::kKeyPreferredLanguage, code);
    holdall.writeBool(ut::kKeyEnableBalloonMsg, m_chkEnableBalloonMsg->isChecked());
}

int SettingsDlg::selectedRow() const { return m_cboLanguage->currentIndex(); }

}  // namespace vantrel::vpnclient
