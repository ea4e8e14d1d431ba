/*
 * Checks that HandleGuard passes its handle to the release function when its scope ends, unless
 * dismiss() ran first, and also when an exception unwinds the scope; then checks the code page
 * conversions on empty, long and invalid texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/code_page.h"
#include "utils/handle_guard.h"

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
    // The thrown int unwinds the guard's scope, so the count grows from 5 to 6 even though the
    // block never ends normally.
    try {
        HandleGuard guard(1, release);
        throw 0;
    } catch (int) {}
    EXPECT_EQ(released, 6);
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
    // This input yields an empty out, so the earlier contents of out are replaced rather than
    // kept.
    utf8ToAnsi("\xff", out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vantrel::utils
