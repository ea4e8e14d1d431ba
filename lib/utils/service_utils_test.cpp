#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "utils/code_page.h"
#include "utils/handle_guard.h"
#include "utils/thread_name.h"

namespace vantrel::utils {
namespace {

TEST(HandleGuard, ReleasesUnlessDismissedAlsoOnException) {
    int released = 0;
    auto release = [&](int h) { released += h; };
    { HandleGuard guard(5, release); }
    EXPECT_EQ(released, 5);
    {
        HandleGuard guard(7, release);
        guard.dismiss();
    }
    EXPECT_EQ(released, 5);
    try {
        HandleGuard guard(1, release);
        throw 0;
    } catch (int) {}
    EXPECT_EQ(released, 6);
}

TEST(SetThreadName, NamesTheCallingThreadCutTo15Bytes) {
    std::thread([] {
        setThreadName("VPNClientWorkerThread");
        char name[32] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
        EXPECT_STREQ(name, "VPNClientWorker");
    }).join();
}

TEST(CodePage, EmptyLongAndInvalidTexts) {
    std::string out = "stale";
    std::u16string wide = u"stale";
    EXPECT_TRUE(multiByteToWide(wide, "", kCodePageAnsi)->empty());
    EXPECT_TRUE(wideToMultiByte(u"", out, kCodePageAnsi)->empty());

    std::string longText;
    for (int i = 0; i < 700; ++i) longText += "\xc3\xa9";  // 1400 bytes, 700 units
    multiByteToWide(wide, longText, kCodePageUtf8);
    EXPECT_EQ(wide.size(), 700u);
    EXPECT_EQ(*wideToMultiByte(wide, out, kCodePageUtf8), longText);

    ansiToUtf8("gr\xc3\xbc\xc3\x9f", out);
    EXPECT_EQ(out, "gr\xc3\xbc\xc3\x9f");
    utf8ToAnsi("\xff", out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vantrel::utils
