/*
 * Checks the form that CredentialsWnd gets from Ui::TCredentialsWnd: a new window's empty fields,
 * its unchecked but enabled boxes and its English labels, and that the password field masks what
 * is typed. Each test calls testing::testApp() before it builds a widget.
 */
#include "client/vpnclient/credentials_wnd.h"

#include <gtest/gtest.h>

#include <QTest>

#include "client/vpnclient/testing/qt_app.h"

namespace vantrel::vpnclient {
namespace {

TEST(CredentialsWndTest, ANewWindowIsEmptyWithBothBoxesEnabled) {
    testing::testApp();
    CredentialsWnd window;
    // The object name and the texts come from the form, so a renamed form or a changed label fails
    // here.
    EXPECT_EQ(window.objectName(), "TCredentialsWnd");
    EXPECT_TRUE(window.m_cboServer->isEditable());
    EXPECT_EQ(window.m_cboServer->count(), 0);
    EXPECT_TRUE(window.m_cboServer->currentText().isEmpty());
    EXPECT_TRUE(window.m_edUsername->text().isEmpty());
    EXPECT_TRUE(window.m_edPassword->text().isEmpty());
    for (QCheckBox* box : {window.m_chkSavePassword, window.m_chkPersistent}) {
        EXPECT_FALSE(box->isChecked());
        EXPECT_TRUE(box->isEnabled());
    }
    EXPECT_EQ(window.m_lblServer->text(), "Server:");
    EXPECT_EQ(window.m_lblUsername->text(), "Username:");
    EXPECT_EQ(window.m_lblPassword->text(), "Password:");
    EXPECT_EQ(window.m_chkSavePassword->text(), "Save password");
    EXPECT_EQ(window.m_chkPersistent->text(), "Persistent connection");
    EXPECT_FALSE(window.m_lblServer->wordWrap());
}

TEST(CredentialsWndTest, ThePasswordFieldNeverShowsWhatIsTyped) {
    testing::testApp();
    CredentialsWnd window;
    // The window is shown and the field focused so that QTest::keyClicks reaches the field;
    // displayText() is then the mask, not the typed text.
    window.show();
    window.m_edPassword->setFocus();
    QTest::keyClicks(window.m_edPassword, "secret");
    EXPECT_EQ(window.m_edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.m_edPassword->text(), "secret");
    EXPECT_NE(window.m_edPassword->displayText(), "secret");
}

}  // namespace
}  // namespace vantrel::vpnclient
