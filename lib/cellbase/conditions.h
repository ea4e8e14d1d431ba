#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/value.h"

namespace vantrel::cellbase {

// One "column operator value" test; `op` is "=", "!=" or "LIKE" (any case)
// or empty, which tests equality.
struct CellbaseCondition {
    std::string column;
    std::string value;
    std::string op;
};
using CellbaseConditions = std::vector<CellbaseCondition>;

// Condition tree: each node tests its chain (AND: all, OR: any), then its
// children, combined with the same operator.
struct CellbaseConditionNode {
    enum : uint8_t { AND = 0, OR = 1 };
    uint8_t op = AND;
    std::unique_ptr<CellbaseConditionNode> first;
    std::unique_ptr<CellbaseConditionNode> second;
    const CellbaseConditions* conditions = nullptr;  // belongs to the builder
};

// List operations of an IDLIST assignment.
enum CellbaseListOp : int { CB_LIST_SET = 0, CB_LIST_ADD = 1, CB_LIST_REMOVE = 2 };

// VOID as `type` means the value's text is read in the column's type.
struct CellbaseAssignment {
    std::string column;
    CellbaseValueType type = CellbaseValueType::VOID;
    CellbaseListOp listOp = CB_LIST_SET;
    cellbase_value value;
};
using CellbaseAssignments = std::vector<CellbaseAssignment>;

struct CellbaseOption {
    std::string name;
    std::string value;
};
using CellbaseOptions = std::vector<CellbaseOption>;

using CellbaseColumnNames = std::vector<std::string>;

// Adds a condition. The operator must be "=", "!=" or "LIKE" (any case),
// else CB_ERR_SQL_ILLEGAL (401) and nothing changes. A second condition on a
// column already in the chain (names ignoring case) replaces that entry's
// value and operator, so the later condition holds as written. Returns 0 or
// CB_ERR_SQL_ILLEGAL (401).
int cellbase_condition_add(CellbaseConditions& chain, std::string_view column, std::string_view value,
                           std::string_view op);
// An assignment whose value is text to be read in the column's type.
void cellbase_assignment_add(CellbaseAssignments& chain, std::string_view column, std::string_view text);
// An IDLIST assignment of `texts` (list-add rule) with the given list operation.
void cellbase_assignment_add_list(CellbaseAssignments& chain, std::string_view column,
                                  const std::vector<std::string>& texts, CellbaseListOp op);
// Applies an IDLIST assignment's items to `cell` by its list operation.
void cellbase_assignment_apply_list(const CellbaseAssignment& assignment, cellbase_value& cell);
void cellbase_option_add(CellbaseOptions& chain, std::string_view name, std::string_view value);
// The first option of that name (ignoring case), or null.
const CellbaseOption* cellbase_option_find(const CellbaseOptions& chain, std::string_view name);

// "*" matches any run of characters; every other character itself, ignoring case.
bool cellbase_wildcard_match(std::string_view pattern, std::string_view text);
// Whether `cell` of `type` satisfies `condition`.
bool cellbase_condition_test(const cellbase_value& cell, const CellbaseCondition& condition, CellbaseValueType type);

}  // namespace vantrel::cellbase
