/*
 * Builds and reshapes an in-memory answer table. Columns are declared first and rows are appended
 * with one cell per column. A cursor over the last row lets successive put calls fill cells from
 * left to right. Filled rows can then be trimmed by offset and limit or ordered by one named
 * column.
 */
#include "cellbase/result.h"

#include <algorithm>

#include "cellbase/names.h"

namespace vantrel::cellbase {

void cellbase_result::addColumn(std::string_view name, CellbaseValueType type, uint32_t size) {
    columns_.push_back({std::string(name), type, size});
    // Keeps every existing row as wide as the column list; the new cells hold default values.
    for (CellbaseResultRow& row : rows_) row.cells.resize(columns_.size());
}

CellbaseResultRow cellbase_result::newRow(const CellbaseRowTags& tags) const {
    CellbaseResultRow row;
    row.tags = tags;
    row.cells.resize(columns_.size());
    return row;
}

void cellbase_result::appendRow(CellbaseResultRow row) {
    // A row built before later addColumn calls is widened to the current column count, and a wider
    // one is cut down to it.
    row.cells.resize(columns_.size());
    rows_.push_back(std::move(row));
    // Resetting here is why puts always target the newest row.
    cursor_ = 0;
}

cellbase_value* cellbase_result::lastRowCell(std::size_t column) {
    if (rows_.empty() || column >= rows_.back().cells.size()) return nullptr;
    return &rows_.back().cells[column];
}

cellbase_value* cellbase_result::nextCell() {
    // The check is against columns_, not the row: with no rows, lastRowCell returns null but the
    // cursor still advances.
    if (cursor_ >= columns_.size()) return nullptr;
    const std::size_t at = cursor_++;
    return lastRowCell(at);
}

void cellbase_result::putText(std::string_view text) {
    if (cellbase_value* c = nextCell()) c->setText(text);
}
void cellbase_result::putBinary(std::span<const uint8_t> data) {
    if (cellbase_value* c = nextCell()) c->setBinary(data);
}
void cellbase_result::putInt(uint32_t value) {
    if (cellbase_value* c = nextCell()) c->setU32(value);
}
void cellbase_result::putInt64(uint64_t value) {
    if (cellbase_value* c = nextCell()) c->setU64(value);
}
void cellbase_result::putPort(uint16_t networkOrderPort) {
    if (cellbase_value* c = nextCell()) c->setU16(networkOrderPort);
}
void cellbase_result::putIpAddress(uint32_t networkOrderAddress) { putInt(networkOrderAddress); }
void cellbase_result::putIdList(const IdList& items) {
    if (cellbase_value* c = nextCell()) c->setIdList(items);
}

void cellbase_result::applyOffsetLimit(uint64_t offset, int64_t limit) {
    // Clamping the offset to the row count means a huge offset such as UINT64_MAX empties the
    // result instead of erasing past the end.
    const std::size_t drop = static_cast<std::size_t>(std::min<uint64_t>(offset, rows_.size()));
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(drop));
    // A negative limit keeps everything, and a limit at or above the remaining count needs no
    // resize.
    if (limit < 0 || static_cast<uint64_t>(limit) >= rows_.size()) return;
    rows_.resize(static_cast<std::size_t>(limit));
}

int cellbase_sort_compare(CellbaseValueType type, const cellbase_value& a, const cellbase_value& b) {
    switch (type) {
        case CellbaseValueType::VOID:
        // VOID cells are ordered by their text, the same way as STRING cells.
        case CellbaseValueType::STRING: return compareIgnoreCase(a.getText(), b.getText());
        case CellbaseValueType::INT:
        case CellbaseValueType::PORT:
        case CellbaseValueType::INT64: return cellbase_value_compare(type, a, b);
        default: return 0;
    }
}

void cellbase_result::sortRows(const CellbaseSortSpec& order, std::size_t count) {
    if (rows_.size() < 2) return;
    std::size_t col = 0;
    while (col < columns_.size() && !equalsIgnoreCase(columns_[col].name, order.column)) ++col;
    if (col == columns_.size()) return;
    const CellbaseValueType type = columns_[col].type;
    // Only positive directions ascend; 0 and negative directions sort descending.
    const bool ascending = order.direction > 0;
    auto before = [&](const CellbaseResultRow& r, const CellbaseResultRow& s) {
        const int c = cellbase_sort_compare(type, r.cells[col], s.cells[col]);
        return ascending ? c < 0 : c > 0;
    };
    if (count < rows_.size()) {
        // Puts the first count rows in order at the front, as ordered by before; the remaining
        // rows are left in unspecified order.
        std::partial_sort(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(count), rows_.end(), before);
    } else {
        // stable_sort keeps rows that compare equal in their current order, including every row of
        // a type that compares as 0.
        std::stable_sort(rows_.begin(), rows_.end(), before);
    }
}

}  // namespace vantrel::cellbase
