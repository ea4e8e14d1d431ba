#include "cellbase/session_manager.h"

#include <gtest/gtest.h>

namespace vantrel::cellbase {
namespace {

int starts = 0;
int ends = 0;
void countStart(CellbaseSession* s) {
    ++starts;
    s->appData = &starts;
}
void countEnd(CellbaseSession*) { ++ends; }

TEST(SessionManager, EndHookOncePerStartedSession) {
    starts = ends = 0;
    SessionManager m;
    ASSERT_TRUE(m.setSessionHooks(countStart, countEnd));
    CellbaseSession a, b, never;
    m.sessionStarted(&a);
    m.sessionStarted(&b);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(a.appData, &starts);
    EXPECT_FALSE(m.setSessionHooks(nullptr, nullptr));  // sessions are open
    m.sessionEnded(&a);
    m.sessionEnded(&a);      // the stop and the thread both end it
    m.sessionEnded(&never);  // never started: nothing
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(m.openSessions(), 1u);
    m.sessionEnded(&b);
    EXPECT_EQ(ends, 2);
    EXPECT_TRUE(m.setSessionHooks(nullptr, nullptr));
    m.sessionStarted(&a);  // without hooks only the list changes
    m.sessionEnded(&a);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace vantrel::cellbase
