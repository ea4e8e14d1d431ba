#pragma once

#include <QDialog>
#include <QWidget>

#include "client/vpnclient/gui_resources.h"

// The two templates that join a window's Designer form (the generated Ui
// class, whose widget pointers become members) with its Qt widget, and the
// hooks through which the window is filled before it is shown (loadData),
// takes its values over when accepted (saveData) and may refuse an
// acceptance (checkData).
namespace vantrel::vpnclient {

template <class Form, class Base = QWidget>
class VWindow : public Base, public Form {
public:
    // The form's setupUi runs on the finished base widget. Slots named
    // on_<object>_<signal> of a derived class are not connected here (the
    // derived part does not exist yet): derived windows connect explicitly.
    explicit VWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {}) : Base(parent, flags) {
        initGuiResources();
        Form::setupUi(this);
    }

    // Called by whoever opens the window, after construction and before
    // show() or exec().
    virtual void loadData() {}
    // Called by VDialog::accept once checkData agreed.
    virtual void saveData() {}
};

template <class Form>
class VDialog : public VWindow<Form, QDialog> {
public:
    using VWindow<Form, QDialog>::VWindow;

    // False keeps the dialog open on accept().
    virtual bool checkData() { return true; }

    // reject() (Cancel, No, Escape, the close button) calls neither hook.
    void accept() override {
        if (!checkData()) return;
        this->saveData();
        QDialog::accept();
    }
};

}  // namespace vantrel::vpnclient
