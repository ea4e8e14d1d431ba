/*
 * Implements the part of a unit shared by tables and lists: construction, the creation tags every
 * unit accepts, the change step, and two helpers that wrap a flat condition chain in one tree node
 * before calling the unit's virtual search or count. changed() steps the atomic timestamp and then
 * calls the change callback with the unit's name.
 */
#include "cellbase/unit.h"

#include "cellbase/database.h"

namespace vantrel::cellbase {

// substr keeps a shorter dataset whole and cuts a longer one to its first 31 characters, so a
// 40-character name keeps 31.
CellbaseUnit::CellbaseUnit(CellbaseDatabase* db, std::string name, CellbaseUnitKind kind, std::string_view dataset)
    : db_(db), name_(std::move(name)), kind_(kind), dataset_(dataset.substr(0, 31)) {}

// A relaxed load orders no other memory, so the value shows that a change happened but not what
// the unit's data now holds.
uint32_t CellbaseUnit::timestamp() const { return timestamp_.load(std::memory_order_relaxed); }

// Each case checks the variant's alternative first, so a known id carrying the wrong value type
// returns false and leaves the member as it was; a repeated tag replaces the earlier one.
bool CellbaseUnit::applyUnitTag(const CellbaseTag& tag) {
    switch (tag.tag) {
        case CB_TAG_UNIT_CALLBACK:
            if (!std::holds_alternative<CellbaseUnitCallback>(tag.value)) return false;
            changeCallback_ = std::get<CellbaseUnitCallback>(tag.value);
            return true;
        case CB_TAG_RIGHTS:
            if (!std::holds_alternative<CellbaseRights>(tag.value)) return false;
            rights_ = std::get<CellbaseRights>(tag.value);
            return true;
        case CB_TAG_ROW_CALLBACK:
            if (!std::holds_alternative<CellbaseRowCallback>(tag.value)) return false;
            rowCallback_ = std::get<CellbaseRowCallback>(tag.value);
            return true;
        default: return false;
    }
}

void CellbaseUnit::changed() {
    // Steps before the callback runs, so the callback already sees the new count; the 32-bit
    // counter wraps after 2^32 steps.
    timestamp_.fetch_add(1, std::memory_order_relaxed);
    if (changeCallback_) changeCallback_(name_);
}

int CellbaseUnit::searchSimple(cellbase_result& result, const CellbaseConditions& conditions,
                               const CellbaseColumnNames* columns, const CellbaseOptions& options, int64_t limit,
                               uint64_t offset, const CellbaseSortSpec* sort) {
    // The node lives on this stack frame and points at the caller's chain, so it is valid only for
    // the length of the search call.
    CellbaseConditionNode node;
    node.conditions = &conditions;
    return search(result, &node, columns, options, limit, offset, sort);
}

uint64_t CellbaseUnit::countItems(const CellbaseConditions* conditions) {
    CellbaseConditionNode node;
    node.conditions = conditions;
    // A null chain passes a null tree, which lists read as every row; the node is then built but
    // not used.
    return getItemCount(conditions ? &node : nullptr);
}

}  // namespace vantrel::cellbase
