/*
 * Checks the exact XML text that saveToXmlStream produces for an empty database, a small database
 * with a table and a list, a filter, and values at the size limits. The output goes into an
 * in-memory stream, and its text() flushes first so that buffered writes are included.
 */
#include <gtest/gtest.h>

#include <string>

#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "utils/vstream.h"

namespace vantrel::cellbase {
namespace {

using T = CellbaseValueType;
using Tags = std::vector<CellbaseTag>;

// Collects everything written.
class StringStream : public utils::VStream {
public:
    std::string text() {
        // The base stream may buffer, so without this flush the last writes could be missing from
        // the text.
        flush();
        return written_;
    }

protected:
    // Nothing is ever read back from this stream.
    int readRaw(std::span<uint8_t>) override { return 0; }
    int writeRaw(std::span<const uint8_t> data) override {
        written_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return static_cast<int>(data.size());
    }

private:
    std::string written_;
};

std::string save(CellbaseDatabase& db, std::string_view dataset, const CellbaseSaveFilter& filter = {}) {
    StringStream s;
    // Any nonzero code from the save fails the calling test, but the text is still returned for
    // the checks that follow.
    EXPECT_EQ(db.saveToXmlStream(s, dataset, filter), 0);
    return s.text();
}

TEST(CellbaseXmlSave, EmptyDataset) {
    CellbaseDatabase db;
    // With no units at all, only the config wrapper is written.
    EXPECT_EQ(save(db, "none"), "<config>\r\n</config>\r\n");
}

TEST(CellbaseXmlSave, SmallDatabaseByteForByte) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createTable("settings", "cfg"), 0);
    ASSERT_EQ(db.createTableVariable("settings", "title", T::STRING, Tags{{CB_TAG_VALUE, std::string("a<b&c \"q\"")}}),
              0);
    // The largest 32-bit unsigned value is written back exactly as it was given.
    ASSERT_EQ(db.createTableVariable("settings", "count", T::INT, Tags{{CB_TAG_VALUE, std::string("4294967295")}}), 0);
    ASSERT_EQ(db.createTableVariable("settings", "big", T::INT64, Tags{{CB_TAG_VALUE, std::string("5000000000")}}), 0);
    // This variable is left out of the text because of its flag.
    ASSERT_EQ(db.createTableVariable("settings", "hidden", T::STRING,
                                     Tags{{CB_TAG_VALUE, std::string("x")}, {CB_TAG_FLAG_NOT_SAVED}}),
              0);
    ASSERT_EQ(db.createTableVariable("settings", "pw", T::PWD, Tags{{CB_TAG_VALUE, std::string("D3S:00ff")}}), 0);
    // A VOID variable is refused. The same name then works as BINARY, and its quote and less-than
    // sign come out escaped in the attribute.
    ASSERT_EQ(db.createTableVariable("settings", "we\"ird<", T::VOID), CB_ERR_WRONG_REQUEST);
    ASSERT_EQ(db.createTableVariable("settings", "we\"ird<", T::BINARY, Tags{{CB_TAG_VALUE, std::string("0aFf")}}), 0);
    // This table belongs to another dataset, so it is absent from the expected text.
    ASSERT_EQ(db.createTable("elsewhere", "other"), 0);
    // The dataset "CFG" differs from "cfg" only in case, and the list is still saved.
    ASSERT_EQ(db.createList("servers", "CFG", 0), 0);
    ASSERT_EQ(db.createListVariable("servers", "host", T::IPADDR, 0, 0), 0);
    ASSERT_EQ(db.createListVariable("servers", "port", T::PORT, 0, 0), 0);
    ASSERT_EQ(db.createListVariable("servers", "tags", T::IDLIST, 0, 0), 0);
    CellbaseList* servers = db.findList("servers");
    CellbaseAssignments row1;
    cellbase_assignment_add(row1, "host", "192.168.1.2");
    cellbase_assignment_add(row1, "port", "443");
    // A single id-list value with two items becomes two elements, both named "tags".
    cellbase_assignment_add(row1, "tags", "x,y");
    ASSERT_EQ(servers->add(row1, {}), 0);
    CellbaseAssignments row2;
    // Only the host is set here. The expected text shows the port as 0 and no tags element at all.
    cellbase_assignment_add(row2, "host", "10.0.0.1");
    ASSERT_EQ(servers->add(row2, {}), 0);

    const std::string expected =
        "<config>\r\n"
        "<table name=\"settings\">\r\n"
        "  <variable name=\"title\">a&lt;b&amp;c \"q\"</variable>\r\n"
        "  <variable name=\"count\">4294967295</variable>\r\n"
        "  <variable name=\"big\">5000000000</variable>\r\n"
        "  <variable name=\"pw\">D3S:00ff</variable>\r\n"
        "  <variable name=\"we&quot;ird&lt;\">0AFF</variable>\r\n"
        "</table>\r\n"
        "\r\n"
        "<list name=\"servers\">\r\n"
        "  <listitem>\r\n"
        "    <variable name=\"host\">192.168.1.2</variable>\r\n"
        "    <variable name=\"port\">443</variable>\r\n"
        "    <variable name=\"tags\">x</variable>\r\n"
        "    <variable name=\"tags\">y</variable>\r\n"
        "  </listitem>\r\n"
        "  <listitem>\r\n"
        "    <variable name=\"host\">10.0.0.1</variable>\r\n"
        "    <variable name=\"port\">0</variable>\r\n"
        "  </listitem>\r\n"
        "</list>\r\n"
        "\r\n"
        "</config>\r\n";
    EXPECT_EQ(save(db, "cfg"), expected);

    // The filter is asked per unit (empty name) and per value.
    const std::string filtered =
        save(db, "cfg", [](const std::string& unit, const std::string& name, T, const cellbase_value*) {
            // Rejects the whole "servers" list at the unit-level question and the "count" variable
            // at the value-level question.
            return unit != "servers" && name != "count";
        });
    EXPECT_EQ(filtered,
              "<config>\r\n"
              "<table name=\"settings\">\r\n"
              "  <variable name=\"title\">a&lt;b&amp;c \"q\"</variable>\r\n"
              "  <variable name=\"big\">5000000000</variable>\r\n"
              "  <variable name=\"pw\">D3S:00ff</variable>\r\n"
              "  <variable name=\"we&quot;ird&lt;\">0AFF</variable>\r\n"
              "</table>\r\n"
              "\r\n"
              "</config>\r\n");
}

TEST(CellbaseXmlSave, LongValues) {
    CellbaseDatabase db;
    ASSERT_EQ(db.createTable("t", "d"), 0);
    // 4094 hex digits make 2047 bytes, exactly the limit, so the value is written, in uppercase.
    ASSERT_EQ(db.createTableVariable("t", "b2047", T::BINARY, Tags{{CB_TAG_VALUE, std::string(4094, 'a')}}), 0);
    // 2048 bytes is over the limit, so this gives an empty element.
    ASSERT_EQ(db.createTableVariable("t", "b2048", T::BINARY, Tags{{CB_TAG_VALUE, std::string(4096, 'a')}}), 0);
    ASSERT_EQ(db.createTableVariable("t", "s", T::STRING, Tags{{CB_TAG_VALUE, std::string(5000, '&')}}), 0);
    const std::string text = save(db, "d");
    EXPECT_NE(text.find("<variable name=\"b2047\">" + std::string(4094, 'A') + "</variable>"), std::string::npos);
    EXPECT_NE(text.find("<variable name=\"b2048\"></variable>"), std::string::npos);
    // Text values stop once 4088 output characters are out: 818 "&amp;" make 4090.
    std::string amps;
    // 817 entities reach only 4085 characters, which is below the limit, so one more entity is
    // written.
    for (int i = 0; i < 818; ++i) amps += "&amp;";
    EXPECT_NE(text.find("<variable name=\"s\">" + amps + "</variable>"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::cellbase
