/*
 * Tests FileRegistry in a fresh temporary folder per test. It checks round trips, missing and
 * oversized values, how a line break at the end of a file is trimmed, rejection of malformed keys
 * and names, and refusal of files or folders that others could change.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

constexpr const char* kKey = "SOFTWARE\\Vantrel\\tvxgui";

class RegistryTest : public ::testing::Test {
protected:
    utils::testing::TempFolder folder_;
    // Declared after folder_, so the temporary folder exists before its path is taken. The
    // "registry" folder itself is made by the first write.
    FileRegistry registry_{folder_ / "registry"};
};

TEST_F(RegistryTest, WrittenValueReadsBack) {
    ASSERT_TRUE(registry_.writeString(kKey, "persistentConfigDir", "/etc/vantrel"));
    EXPECT_EQ(registry_.readString(kKey, "persistentConfigDir", 256), "/etc/vantrel");
    // Replacing keeps one value.
    ASSERT_TRUE(registry_.writeString(kKey, "persistentConfigDir", ""));
    // An empty value reads back as "", not nullopt. Missing and empty stay distinct.
    EXPECT_EQ(registry_.readString(kKey, "persistentConfigDir", 256), "");
    // Same names, exact spelling.
    EXPECT_EQ(registry_.readString("SOFTWARE\\Vantrel\\TVXGUI", "persistentConfigDir", 256), std::nullopt);
}

TEST_F(RegistryTest, MissingOrTooLongReadsAsNothing) {
    EXPECT_EQ(registry_.readString(kKey, "persistentConfigDir", 256), std::nullopt);
    ASSERT_TRUE(registry_.writeString(kKey, "v", std::string(257, 'x')));
    // 257 bytes against a limit of 256: the file fits the read limit of 258 but fails the size
    // check.
    EXPECT_EQ(registry_.readString(kKey, "v", 256), std::nullopt);
    // With a limit of 257 the same value is returned whole.
    EXPECT_EQ(registry_.readString(kKey, "v", 257), std::string(257, 'x'));
    EXPECT_EQ(registry_.readString(kKey, "other", 256), std::nullopt);
}

// Values written by hand: `echo /etc/vantrel/vpnclient > persistentConfigDir`
// ends the file with a line break that is no part of the folder's name.
TEST_F(RegistryTest, LineBreakThatEndsAValueFileIsNotPartOfIt) {
    struct Case {
        std::string bytes;
        std::optional<std::string> value;
    };
    // Each case writes raw bytes and reads them back with a limit of 22. Only one final "\n" or
    // "\r\n" is removed, and a lone "\r" stays.
    const Case cases[] = {
        {"/etc/vantrel/vpnclient\n", "/etc/vantrel/vpnclient"},
        {"/etc/vantrel/vpnclient\r\n", "/etc/vantrel/vpnclient"},
        {"/etc/vantrel/vpnclient", "/etc/vantrel/vpnclient"},
        {"two\n\n", "two\n"},  // only the last line's break
        {"\n", ""},
        {"cr\r", "cr\r"},
        // The break does not count to the limit of 22 bytes.
        {std::string(22, 'x') + "\r\n", std::string(22, 'x')},
        {std::string(23, 'x') + "\n", std::nullopt},
    };
    // The bytes are then written straight into the value file, bypassing writeString.
    ASSERT_TRUE(registry_.writeString(kKey, "v", ""));  // makes the key's folders
    const std::string file = folder_ / "registry/SOFTWARE/Vantrel/tvxgui/v";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        {
            // trunc clears a longer earlier case so its tail cannot linger.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        EXPECT_EQ(registry_.readString(kKey, "v", 22), c.value);
    }
}

TEST_F(RegistryTest, MalformedNamesCannotLeaveTheStore) {
    // Covers an empty key, empty middle, leading or trailing parts, "." and "..", and a slash
    // inside a part.
    const char* kBadKeys[] = {"", "A\\\\B", "\\A", "A\\", "A\\..\\B", "..", "A/B", "."};
    for (const char* key : kBadKeys) {
        SCOPED_TRACE(key);
        // Reset so that the expected EINVAL can only come from this call.
        errno = 0;
        EXPECT_FALSE(registry_.writeString(key, "v", "x"));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(registry_.readString(key, "v", 256), std::nullopt);
    }
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(registry_.writeString(kKey, name, "x"));
    }
    // Checks that no value landed beside the registry folder through a bad name.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "v"));
}

TEST_F(RegistryTest, UntrustedFilesAreRefused) {
    ASSERT_TRUE(registry_.writeString(kKey, "good", "1"));
    const std::string keyDir = folder_ / "registry/SOFTWARE/Vantrel/tvxgui";

    // A value anyone may write.
    ASSERT_TRUE(registry_.writeString(kKey, "open", "1"));
    // The file alone is opened to everyone; its folders are still sound.
    ASSERT_EQ(chmod((keyDir + "/open").c_str(), 0666), 0);
    EXPECT_EQ(registry_.readString(kKey, "open", 256), std::nullopt);

    // A link planted in place of a value.
    { std::ofstream(folder_ / "target") << "planted"; }
    // The link's target is readable, yet the value reads as missing.
    ASSERT_EQ(symlink((folder_ / "target").c_str(), (keyDir + "/link").c_str()), 0);
    EXPECT_EQ(registry_.readString(kKey, "link", 256), std::nullopt);

    // A folder writable by others hides everything under it.
    ASSERT_EQ(chmod((folder_ / "registry/SOFTWARE").c_str(), 0777), 0);
    EXPECT_EQ(registry_.readString(kKey, "good", 256), std::nullopt);
    EXPECT_FALSE(registry_.writeString(kKey, "good", "2"));
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace vantrel::platform
