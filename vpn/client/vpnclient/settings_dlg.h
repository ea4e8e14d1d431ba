#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>

#include <vector>

#include "client/vpnclient/v_window.h"
#include "ui_settings_dlg.h"

// The settings dialog: the GUI's language (only languages with a
// translation file, "Automatic" first) and whether balloons are shown.
namespace vantrel::vpnclient {

class SettingsDlg : public VDialog<Ui::TSettingsDlg> {
    Q_OBJECT
public:
    struct Language {
        QString code;  // empty for the automatic row
        QString name;  // the language's own name, never translated
        QPixmap flag;
    };

    explicit SettingsDlg(QWidget* parent = nullptr);

    void loadData() override;
    void saveData() override;
    bool checkData() override { return true; }

    const std::vector<Language>& languages() const { return languages_; }
    // The row loadData selected (-1 before) and the row selected now.
    int loadedRow() const { return loadedRow_; }
    int selectedRow() const;

private:
    std::vector<Language> languages_;
    int loadedRow_ = -1;
};

}  // namespace vantrel::vpnclient
