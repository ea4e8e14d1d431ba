#include "support/standins/vxdriver/oem_files.h"

#include <gtest/gtest.h>

#include "support/standins/vxdriver/testing/oem_machine.h"

namespace vantrel::vxdriver {
namespace {

using testing::StandInOemMachine;
using Lines = std::vector<std::string>;

// The component's service key. recordOemFiles writes nothing unless this key already exists, so
// each case creates it first.
constexpr char kService[] = "SYSTEM\\CurrentControlSet\\Services\\pxflower";
constexpr char kComponent[] = "pxflower_MP_ID";  // the service name and six characters

TEST(OemFiles, CopiesTheInfAndItsCompanion) {
    StandInOemMachine m;
    m.files = {"D:\\pkg\\filter.inf", "D:\\pkg\\filtermp.inf"};
    std::string list;
    ASSERT_EQ(copyOemInfFiles(m, "D:\\pkg\\filter.inf", list), 0);
    EXPECT_EQ(list, "C:\\Windows\\INF\\oem1.inf;C:\\Windows\\INF\\oem2.inf");

    // A missing companion fails the copy; the first copy stays.
    m.files.erase("D:\\pkg\\filtermp.inf");
    EXPECT_EQ(copyOemInfFiles(m, "D:\\pkg\\filter.inf", list), static_cast<int32_t>(0x80070002));
    // The INF itself took counter 3 before the companion's copy failed, and that copy is left in
    // the folder.
    EXPECT_TRUE(m.files.count("C:\\Windows\\INF\\oem3.inf"));

    // A path too long for a companion is copied alone.
    const std::string longPath = "D:\\" + std::string(254, 'p') + ".inf";
    m.files.insert(longPath);
    // "D:\" plus 254 characters plus ".inf" makes 261 characters. The counter continues from 3, so
    // the single copy is named oem4.inf.
    ASSERT_EQ(copyOemInfFiles(m, longPath, list), 0);
    EXPECT_EQ(list, "C:\\Windows\\INF\\oem4.inf");
}

TEST(OemFiles, RecordedCopiesAreDeletedUnlessKept) {
    struct Case {
        const char* name;
        std::string record;
        std::optional<std::string> keep;
        Lines deleted;
    };
    const std::string a = "C:\\Windows\\INF\\oem1.inf";
    const std::string b = "C:\\Windows\\INF\\oem2.inf";
    // Each case records a list and expects exactly these deletions, in this order: each deleted
    // .inf is followed by its .pnf. A record that is not two non-empty names deletes nothing at
    // all.
    const Case cases[] = {
        {"both", a + ";" + b, std::nullopt, {a, "C:\\Windows\\INF\\oem1.pnf", b, "C:\\Windows\\INF\\oem2.pnf"}},
        {"one kept", a + ";" + b, "x;" + b, {a, "C:\\Windows\\INF\\oem1.pnf"}},
        {"both kept", a + ";" + b, a + ";" + b, {}},
        {"a single name", a, std::nullopt, {}},
        {"leading ';'", ";" + a, std::nullopt, {}},
        {"empty second", a + ";", std::nullopt, {}},
        // Only files directly in the INF folder, whatever the record says.
        {"outside the folder",
         "C:\\Windows\\system32\\drivers\\tcpip.sys;" + b,
         std::nullopt,
         {b, "C:\\Windows\\INF\\oem2.pnf"}},
        {"climbing out", "C:\\Windows\\INF\\..\\win.ini;C:\\Windows\\INF\\sub\\x.inf", std::nullopt, {}},
        {"another folder's prefix", "C:\\Windows\\INFX\\oem1.inf;C:\\Windows\\INF;", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        StandInOemMachine m;
        m.keys[kService] = {};
        recordOemFiles(m, kComponent, c.record);
        // The record is the "OemFiles" value in the "Temporary" subkey of the service key, holding
        // the list exactly as given.
        ASSERT_EQ(m.readValue(std::string(kService) + "\\Temporary", "OemFiles")->text, c.record) << c.name;
        // A case without a keep list passes nullptr, so every recorded copy inside the folder may
        // be deleted.
        deleteOemFiles(m, kComponent, c.keep ? &*c.keep : nullptr);
        EXPECT_EQ(m.deleted, c.deleted) << c.name;
    }
}

TEST(OemFiles, OnlyTextRecordsCount) {
    StandInOemMachine m;
    // The value is typed REG_DWORD but holds text. It is ignored because of its type alone.
    m.keys[std::string(kService) + "\\Temporary"]["OemFiles"] = {OemMachine::kDword,
                                                                 "C:\\Windows\\INF\\a.inf;C:\\Windows\\INF\\b.inf"};
    deleteOemFiles(m, kComponent, nullptr);
    EXPECT_TRUE(m.deleted.empty());
    m.keys[std::string(kService) + "\\Temporary"]["OemFiles"].type = OemMachine::kExpandString;
    deleteOemFiles(m, kComponent, nullptr);
    // Once the type is expand-string, the two names and their two .pnf files are deleted: four
    // paths.
    EXPECT_EQ(m.deleted.size(), 4u);
}

TEST(OemFiles, RecordNeedsTheServiceKeyAndIsDeletedWithItsSubkeys) {
    StandInOemMachine m;
    recordOemFiles(m, kComponent, "a;b");
    EXPECT_FALSE(m.keyExists(std::string(kService) + "\\Temporary"));
    m.keys[kService] = {};
    recordOemFiles(m, kComponent, "a;b");
    m.keys[std::string(kService) + "\\Temporary\\x"] = {};
    m.keys[std::string(kService) + "\\Temporary\\x\\y"] = {};
    deleteOemRecord(m, kComponent);
    // Only the service key is left: the record and both levels of subkeys below it are gone.
    EXPECT_EQ(m.keys.size(), 1u);
    EXPECT_TRUE(m.keyExists(kService));
    // Identifiers that would name another key are refused.
    m.keys["SYSTEM\\CurrentControlSet\\Services\\..\\Temporary"] = {};
    // Dropping six characters from "..ABCDEF" leaves ".." as the service name, which would reach
    // the Temporary key added above. That key stays.
    deleteOemRecord(m, "..ABCDEF");
    recordOemFiles(m, "a\\b_MP_ID", "x;y");
    // The service key and the ".." key are still the only two keys: neither refused call added or
    // removed anything.
    EXPECT_EQ(m.keys.size(), 2u);
}

}  // namespace
}  // namespace vantrel::vxdriver
