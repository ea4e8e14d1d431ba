/*
 * Serves a table whose columns are named variables holding one row of values, all under one table
 * mutex. search takes a read lock and builds a single result row. modify takes the database's
 * structure lock before the table's write lock, then applies assignments one at a time. Each
 * variable's callback is called after each read with flag 0, and on each write with flag 1. add
 * and remove are always refused, and processReferences rewrites variables by name.
 */
#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/names.h"
#include "cellbase/unit.h"

namespace vantrel::cellbase {
namespace {

// A VOID assignment carries untyped text, so it fits any column type and is parsed later against
// the column's type.
bool typeFits(const CellbaseAssignment& a, CellbaseValueType type) {
    return a.type == CellbaseValueType::VOID || a.type == type;
}

}  // namespace

int CellbaseTable::search(cellbase_result& result, const CellbaseConditionNode* tree,
                          const CellbaseColumnNames* columns, const CellbaseOptions& /*options*/, int64_t /*limit*/,
                          uint64_t offset, const CellbaseSortSpec* /*sort*/) {
    // Only an empty tree, or one with no conditions and no subtrees, is accepted, because the
    // table has a single row to filter. The options, limit and sort arguments are ignored.
    if (tree && ((tree->conditions && !tree->conditions->empty()) || tree->first || tree->second)) {
        return CB_ERR_SQL_ILLEGAL;
    }
    cell::ReadGuard g(mutex_);
    std::vector<CellbaseVariable*> chosen;
    if (!columns) {
        for (CellbaseVariable& v : variables_) chosen.push_back(&v);
    } else {
        // Columns come out in the requested order. A name listed twice gives two columns, and a
        // name that matches no variable is dropped.
        for (const std::string& name : *columns) {
            for (CellbaseVariable& v : variables_) {
                if (equalsIgnoreCase(v.name, name)) chosen.push_back(&v);
            }
        }
    }
    for (const CellbaseVariable* v : chosen) result.addColumn(v->name, v->type, v->flags);
    // Any nonzero offset skips past the only row, so the result keeps its columns but has no rows.
    if (offset != 0) return CB_ERR_OK;
    result.addRow();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const CellbaseVariable& v = *chosen[i];
        cellbase_value* cell = result.lastRowCell(i);
        cellbase_value_copy(v.type, &v.value, *cell);
        // When the variable is bound to outside storage, the live bound value replaces the copy.
        // This happens only when the pointer's width agrees with the column type; for example, a
        // uint32_t pointer is used for INT and IPADDR only.
        std::visit(
            [&](auto p) {
                using P = decltype(p);
                if constexpr (std::is_same_v<P, const std::string*>) {
                    if (v.type == CellbaseValueType::STRING) cell->setText(*p);
                } else if constexpr (std::is_same_v<P, const uint32_t*>) {
                    if (v.type == CellbaseValueType::INT || v.type == CellbaseValueType::IPADDR) cell->setU32(*p);
                } else if constexpr (std::is_same_v<P, const uint64_t*>) {
                    if (v.type == CellbaseValueType::INT64) cell->setU64(*p);
                } else if constexpr (std::is_same_v<P, const uint16_t*>) {
                    if (v.type == CellbaseValueType::PORT) cell->setU16(*p);
                }
            },
            v.bound);
        // The read callback may rewrite the cell before the caller sees it.
        if (v.callback) v.callback(name_, v.name, v.type, nullptr, cell, 0);
    }
    return CB_ERR_OK;
}

int CellbaseTable::modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
                          const CellbaseOptions& options) {
    if (!conditions.empty()) return CB_ERR_SQL_ILLEGAL;
    // The structure lock is taken before the table lock, so the two are always acquired in the
    // same order.
    cell::ReadGuard s(db_->structMutex());
    cell::WriteGuard g(mutex_);
    const CellbaseOption* ops = cellbase_option_find(options, "table_idlist_ops");
    const bool expectedOps = ops && ops->value == "expected";
    std::vector<cellbase_value> before, after;
    // A snapshot is taken only when a row callback exists. It is compared with the values after
    // the loop.
    if (rowCallback_) {
        for (const CellbaseVariable& v : variables_) cellbase_value_copy(v.type, &v.value, before.emplace_back());
    }
    bool unitChanged = false;
    int code = CB_ERR_OK;
    for (const CellbaseAssignment& a : assignments) {
        // Only the first variable that matches both the name and the type is assigned. Assignments
        // to unknown columns are skipped without error.
        auto it = std::find_if(variables_.begin(), variables_.end(), [&](const CellbaseVariable& v) {
            return equalsIgnoreCase(v.name, a.column) && typeFits(a, v.type);
        });
        if (it == variables_.end()) continue;
        CellbaseVariable& v = *it;
        // This path edits the stored list in place. It bypasses the callback, the triggers and the
        // limit check.
        if (v.type == CellbaseValueType::IDLIST && a.type == CellbaseValueType::VOID && !expectedOps) {
            // A text adds its items straight into the list.
            v.value.assignFromText(v.type, a.value.getText());
            if (!(v.flags & CB_FLAG_NO_CHANGE)) unitChanged = true;
            continue;
        }
        cellbase_value next;
        cellbase_value_copy(v.type, &v.value, next);
        if (a.type == CellbaseValueType::VOID) {
            next.setFromText(v.type, a.value.getText());
        } else if (v.type == CellbaseValueType::IDLIST) {
            if (expectedOps) {
                cellbase_assignment_apply_list(a, next);
            } else {
                next.setIdList(a.value.idList());
            }
        } else {
            cellbase_value_copy(v.type, &a.value, next);
        }
        // A false result from setSecretText stops the loop with CB_ERR_PASSWORD_FORMAT. Earlier
        // assignments stay applied.
        if (v.type == CellbaseValueType::PWD && !next.setSecretText(v.value.getText(), db_->getPasswordMethod(),
                                                                    db_->secretEncoder(), db_->scrambleKey())) {
            code = CB_ERR_PASSWORD_FORMAT;
            break;
        }
        // The callback sees the proposed value before it is committed, so the limit check below
        // applies to whatever the callback leaves.
        if (v.callback) v.callback(name_, v.name, v.type, nullptr, &next, 1);
        // The +1 reserves room for a terminator. With stringLimit 8, seven characters pass and
        // eight are rejected.
        if (v.type == CellbaseValueType::STRING && (v.flags & CB_FLAG_STRING_LIMIT) &&
            next.getText().size() + 1 > v.stringLimit) {
            code = CB_ERR_STRING_LIMIT;
            break;
        }
        cellbase_value old;
        cellbase_value_copy(v.type, &v.value, old);
        cellbase_value_copy(v.type, &next, v.value);
        // Triggers receive both the old and the new value, and they fire only after the new value
        // is stored.
        if (v.flags & CB_FLAG_TRIGGER) db_->fireTriggers(name_, v.name, v.type, &old, &v.value);
        if (!(v.flags & CB_FLAG_NO_CHANGE)) unitChanged = true;
    }
    if (rowCallback_) {
        for (const CellbaseVariable& v : variables_) cellbase_value_copy(v.type, &v.value, after.emplace_back());
        // The row callback also runs after a failed assignment, so it reports the partial change.
        rowCallback_(name_, before.data(), after.data(), before.size());
    }
    // What changed before an error stays changed and counts as a change.
    if (unitChanged) changed();
    return code;
}

int CellbaseTable::add(const CellbaseAssignments&, const CellbaseOptions&) { return CB_ERR_SQL_ILLEGAL; }
int CellbaseTable::remove(const CellbaseConditions&, const CellbaseOptions&) { return CB_ERR_SQL_ILLEGAL; }

// The condition is ignored. The count is the number of variables, not rows.
uint64_t CellbaseTable::getItemCount(const CellbaseConditionNode*) {
    cell::ReadGuard g(mutex_);
    return variables_.size();
}

// With a function, every variable whose name matches is handed to it. Without one, a variable is
// replaced only if its type matches and its value equals oldValue.
void CellbaseTable::processReferences(const std::string& name, CellbaseValueType type, const cellbase_value* oldValue,
                                      const cellbase_value* newValue, const CellbaseReferenceFunction& function) {
    cell::WriteGuard g(mutex_);
    bool any = false;
    for (CellbaseVariable& v : variables_) {
        if (!equalsIgnoreCase(v.name, name)) continue;
        if (function) {
            bool restart = false;  // tables have no rows to start over
            any |= function(oldValue, newValue, v.value, restart);
        } else if (v.type == type && oldValue && cellbase_value_compare(type, v.value, *oldValue) == 0) {
            cellbase_value_copy(type, newValue, v.value);
            any = true;
        }
    }
    if (any) changed();
}

}  // namespace vantrel::cellbase
