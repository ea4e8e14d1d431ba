#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/value.h"

namespace vantrel::cellbase {

// Result flag: the RPC writer adds the row columns "$RowName", "$RowSource"
// and "$RowActive". Other bits travel to the client unchanged.
inline constexpr uint32_t CB_RESULT_ROW_EXTRAS = 4;

// Limit meaning "no limit" everywhere (queries, searches, applyOffsetLimit);
// a limit of 0 means no rows.
inline constexpr int64_t kNoLimit = -1;

struct CellbaseColumn {
    std::string name;
    CellbaseValueType type = CellbaseValueType::VOID;
    uint32_t size = 0;  // the wire carries its low byte
};

// Row tags: CB_ROW_SOURCE, CB_ROW_NAME, CB_ROW_REF, CB_ROW_ACTIVE.
struct CellbaseRowTags {
    uint32_t source = 0;  // sent as "$RowSource"
    std::string name;     // sent as "$RowName"
    uint32_t ref = 0;     // opaque, kept with the row, never transmitted
    bool active = true;   // sent as "$RowActive"
};

struct CellbaseResultRow {
    CellbaseRowTags tags;
    std::vector<cellbase_value> cells;  // one per column, in column order
};

// Sorts by `column` (matched ignoring case); ascending when direction > 0.
struct CellbaseSortSpec {
    std::string column;
    int direction = 1;
};

// The order sortRows uses: VOID/STRING ignoring case, INT, PORT (host order)
// and INT64 numerically; other types compare equal (0).
int cellbase_sort_compare(CellbaseValueType type, const cellbase_value& a, const cellbase_value& b);

// An answer of the database: named, typed columns and rows. Filled by one
// thread (columns first, then rows with one put per column), then handed to
// whoever serialises it.
class cellbase_result {
public:
    explicit cellbase_result(uint32_t flags) : flags_(flags) {}
    cellbase_result(const cellbase_result&) = delete;
    cellbase_result& operator=(const cellbase_result&) = delete;
    cellbase_result(cellbase_result&&) = default;
    cellbase_result& operator=(cellbase_result&&) = default;

    uint32_t flags() const { return flags_; }
    const std::vector<CellbaseColumn>& columns() const { return columns_; }
    const std::vector<CellbaseResultRow>& rows() const { return rows_; }
    std::size_t rowCount() const { return rows_.size(); }

    // Columns belong before the first row; one added later gives every
    // existing row an empty cell, so that rows always match the columns.
    void addColumn(std::string_view name, CellbaseValueType type, uint32_t size);
    // A row for the current columns, not yet in the result.
    CellbaseResultRow newRow(const CellbaseRowTags& tags = {}) const;
    // Appends `row` and points the put cursor at its first cell.
    void appendRow(CellbaseResultRow row);
    // newRow + appendRow: the following puts fill this row.
    void addRow(const CellbaseRowTags& tags = {}) { appendRow(newRow(tags)); }
    // Room for `rows` rows in all, when the producer knows the count in advance.
    void reserveRows(std::size_t rows) { rows_.reserve(rows); }
    // Direct access to the last row's cells, for producers that copy values.
    cellbase_value* lastRowCell(std::size_t column);

    // Each put fills the cursor's cell of the last row and advances the
    // cursor. Once every cell is filled a put is ignored; before any row is
    // appended it only advances the cursor. Types are not checked: callers
    // keep cells in step with column types. Ports and addresses are given in
    // network order.
    void putText(std::string_view text);
    void putBinary(std::span<const uint8_t> data);
    void putInt(uint32_t value);
    void putInt64(uint64_t value);
    void putPort(uint16_t networkOrderPort);
    void putIpAddress(uint32_t networkOrderAddress);
    void putIdList(const IdList& items);

    // Drops `offset` rows from the front, then keeps at most `limit` rows
    // (kNoLimit or any negative limit keeps all; 0 keeps none).
    void applyOffsetLimit(uint64_t offset, int64_t limit);
    // Orders rows by the sort column: VOID/STRING ignoring case, INT, PORT
    // (host order) and INT64 numerically; other types compare equal. Only the
    // first `count` positions are put in order when count < rowCount().
    void sortRows(const CellbaseSortSpec& order, std::size_t count);

private:
    // The cell the next put fills, or null; advances the cursor.
    cellbase_value* nextCell();

    uint32_t flags_;
    std::vector<CellbaseColumn> columns_;
    std::vector<CellbaseResultRow> rows_;
    std::size_t cursor_ = 0;  // next cell of the last row
};

}  // namespace vantrel::cellbase
