/*
 * Checks the kind table row by row, and the refusal of numbers outside it. Then runs the
 * fixed-drive test on backslash network paths, the root, a temporary folder, a subpath not yet
 * made, a relative path and the empty path.
 */
#include "platform/well_known_sid.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/temp_folder.h"

namespace vantrel::platform {
namespace {

TEST(WellKnownSid, EachKindAndItsAccount) {
    struct Case {
        int kind;
        const char* text;
        std::optional<uid_t> uid;
    };
    const Case kCases[] = {{0, "S-1-5-32-544", 0},           {1, "S-1-5-18", 0},
                           {2, "S-1-5-32-545", std::nullopt}, {3, "S-1-3-0", std::nullopt},
                           {4, "S-1-5-6", 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        WellKnownSid sid;
        ASSERT_EQ(allocateWellKnownSid(c.kind, sid), 0);
        EXPECT_EQ(sid.kind, c.kind);
        EXPECT_EQ(sid.text, c.text);
        EXPECT_EQ(sid.uid, c.uid);
    }
    // Numbers just outside 0..4 and far outside it. `text` is set beforehand to show that a
    // refused call leaves `out` as it was.
    for (int kind : {-1, 5, 100}) {
        WellKnownSid sid;
        sid.text = "kept";
        EXPECT_EQ(allocateWellKnownSid(kind, sid), EINVAL) << kind;
        EXPECT_EQ(sid.text, "kept");
    }
}

TEST(FixedDrive, LocalAndNetworkPaths) {
    TempFolder folder;
    struct Case {
        std::string path;
        bool fixed;
    };
    // A missing subpath resolves to the temporary folder, and a relative or empty path resolves to
    // ".", so they expect what their existing ancestor gives.
    const Case kCases[] = {
        {"\\\\server\\share\\file", false},
        {"\\\\?\\C:\\x", false},
        {"/", true},
        {folder.path(), true},
        {folder / "not/yet/made", true},
        {"relative/path", true},
        {"", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isOnFixedDrive(c.path), c.fixed);
    }
}

}  // namespace
}  // namespace vantrel::platform
