#pragma once

#include <QDialog>
#include <QString>

#include <string>

#include "client/vpnclient/v_window.h"
#include "ui_about_dlg.h"

// The about box: the program's name and version, and the versions of the
// GUI, the adapter driver and the service.
namespace vantrel::vpnclient {

class AboutDlg : public VDialog<Ui::TAboutDlg> {
    Q_OBJECT
public:
    // Empty texts stand for versions the service could not give.
    AboutDlg(std::string driverVersion, std::string serviceVersion);

    void loadData() override;

    // The details box's three lines, as loadData writes them.
    QString guiLine() const;
    QString driverLine() const;
    QString serviceLine() const;

private:
    std::string driverVersion_;
    std::string serviceVersion_;
};

}  // namespace vantrel::vpnclient
