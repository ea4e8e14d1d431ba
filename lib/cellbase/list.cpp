/*
 * Holds a list's own rows in a std::list, locked by mutex_, with an open-addressed hash index over
 * the key columns that points into those rows, plus a set of data providers locked by
 * providerMutex_. search, modify and remove first work on the own rows when no ProviderID other
 * than 0 is given, then pass the request to every provider that matches. add goes either to the
 * own rows or to the single provider with that number. Every change to an own row runs the column
 * callbacks, fires the database's triggers and calls the row callback, then calls changed(). Most
 * calls read-lock the database's structure mutex for their whole run.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

#include <sys/mman.h>

#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/names.h"
#include "cellbase/unit.h"

namespace vantrel::cellbase {
namespace {

// "ProviderID": -1 when absent, else its decimal value (0 means the list's own rows).
int64_t providerIdOf(const CellbaseOption* option) {
    // strtoll reads text that is not a number as 0, so a ProviderID such as "abc" selects the own
    // rows, just as "0" does.
    return option ? std::strtoll(option->value.c_str(), nullptr, 10) : -1;
}

bool ownRows(const CellbaseOption* option) {
    const int64_t id = providerIdOf(option);
    return id == -1 || id == 0 || !option;
}

// Decides whether a provider tied to one selectorValue of selectorColumn could hold rows the tree
// asks for. Only an equality condition (op empty or "=") on that column with another value rules
// it out; column and value are both compared without regard to case. Example: with selector
// Type=user, the AND of Type=group and Name=x excludes the provider, but the OR of the same two
// keeps it.
bool selectorAllows(const CellbaseDataProvider& p, const CellbaseConditionNode* node) {
    if (!node) return true;
    auto contradicts = [&](const CellbaseCondition& c) {
        return equalsIgnoreCase(c.column, p.selectorColumn) && (c.op.empty() || c.op == "=") &&
               !equalsIgnoreCase(c.value, p.selectorValue);
    };
    const CellbaseConditions empty;
    const CellbaseConditions& chain = node->conditions ? *node->conditions : empty;
    // Under AND, one contradicting condition at this level excludes the provider, and so does one
    // excluding child.
    if (node->op == CellbaseConditionNode::AND) {
        for (const CellbaseCondition& c : chain) {
            if (contradicts(c)) return false;
        }
        return selectorAllows(p, node->first.get()) && selectorAllows(p, node->second.get());
    }
    // An OR node with nothing under it allows the provider. Otherwise at least one condition or
    // child must allow it.
    bool any = chain.empty() && !node->first && !node->second;
    for (const CellbaseCondition& c : chain) any = any || !contradicts(c);
    if (node->first) any = any || selectorAllows(p, node->first.get());
    if (node->second) any = any || selectorAllows(p, node->second.get());
    return any;
}

}  // namespace

// Rows go first, then the providers under their own lock.
CellbaseList::~CellbaseList() {
    clearAllData();
    cell::WriteGuard p(providerMutex_);
    providers_.clear();
}

// A negative or non-integer limit is refused, and 0 means no limit, as addLocal shows. Every other
// tag goes to the base class.
bool CellbaseList::applyUnitTag(const CellbaseTag& tag) {
    if (tag.tag == CB_TAG_ROW_LIMIT) {
        const auto* n = std::get_if<int64_t>(&tag.value);
        if (!n || *n < 0) return false;
        rowLimit_ = static_cast<uint64_t>(*n);
        return true;
    }
    return CellbaseUnit::applyUnitTag(tag);
}

void CellbaseList::addProvider(std::unique_ptr<CellbaseDataProvider> provider) {
    cell::WriteGuard p(providerMutex_);
    providers_.push_back(std::move(provider));
}

// Returns the first column whose name matches without regard to case, or -1 if none does.
int CellbaseList::columnIndex(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (equalsIgnoreCase(columns_[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

bool CellbaseList::hasKeys() const {
    for (const CellbaseListColumn& c : columns_) {
        if (c.flags & CB_FLAG_KEY) return true;
    }
    return false;
}

// Each key column adds "length:part", so parts cannot run into each other: the keys ("ab","c") and
// ("a","bc") give "2:ab1:c" and "1:a2:bc". Types that fall to the default add "0:". Requires one
// cell per column.
std::string CellbaseList::keyOf(const std::vector<cellbase_value>& cells) const {
    // Equal under cellbase_value_compare <=> equal text: STRING folds case,
    // numbers compare by their stored word, PWD/VOID/IDLIST always compare equal.
    std::string key;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!(columns_[i].flags & CB_FLAG_KEY)) continue;
        std::string part;
        switch (columns_[i].type) {
            case CellbaseValueType::STRING: part = lowerCase(cells[i].getText()); break;
            case CellbaseValueType::INT:
            case CellbaseValueType::INT64:
            case CellbaseValueType::IPADDR:
            case CellbaseValueType::PORT: part = std::to_string(cells[i].u64()); break;
            case CellbaseValueType::BINARY:
                part.assign(reinterpret_cast<const char*>(cells[i].binary().data()), cells[i].binary().size());
                break;
            default: break;
        }
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    return key;
}

namespace {
// 2 MiB: the size below which the heap is used, and the unit of alignment and rounding above it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

// Above 2 MiB, maps the rounded size plus 2 MiB, then unmaps the head before the first aligned
// address and the tail past the kept range. Example: for 3 MiB, rounded is 4 MiB and 6 MiB are
// mapped. If the mapping starts 1 MiB past an alignment, 1 MiB is cut from the head and 1 MiB from
// the tail, which leaves 4 aligned MiB.
void* CellbaseList::allocateLarge(std::size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    // Straight from the kernel: from the heap, an array this size would
    // first make malloc consolidate the freed small chunks of the rows.
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* mapped = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
    }
    // Before the first touch, so that the faults take huge pages.
    (void)::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// Must receive the same byte count as allocateLarge, so that both choose the same path and the
// whole rounded mapping is unmapped.
void CellbaseList::deallocateLarge(void* p, std::size_t bytes) {
    if (bytes < kHugePage) {
        ::operator delete(p);
    } else {
        ::munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
    }
}

uint64_t CellbaseList::keyHash(const std::string& key) { return std::hash<std::string>{}(key); }

// Linear probing from hash & mask. Returns the slot that holds the key, or the first empty slot.
// The loop ends only because the table size is a power of two and is never full; keyReserve keeps
// both true. The stored hash is compared first, so that keyOf is rebuilt only for likely matches.
std::size_t CellbaseList::keySlot(const std::string& key, uint64_t hash) const {
    const std::size_t mask = keySlots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KeySlot& s = keySlots_[i];
        if (!s.row || (s.hash == hash && keyOf(s.row->cells) == key)) return i;
    }
}

// Returns null when the index was never built or the key is absent.
const CellbaseListRow* CellbaseList::keyFind(const std::string& key) const {
    if (keySlots_.empty()) return nullptr;
    return keySlots_[keySlot(key, keyHash(key))].row;
}

// Example: for 13 keys, 52 > 48 grows 16 to 32. The table never shrinks here. Entries are placed
// again by their stored hash, so no key is rebuilt. After the swap, old holds the former entries
// and keySlots_ holds the new, empty table.
void CellbaseList::keyReserve(std::size_t count) {
    // At most three quarters full, so a probe stays short.
    std::size_t size = std::max<std::size_t>(16, keySlots_.size());
    while (count * 4 > size * 3) size *= 2;
    if (size == keySlots_.size()) return;
    decltype(keySlots_) old(size);
    old.swap(keySlots_);
    const std::size_t mask = keySlots_.size() - 1;
    for (const KeySlot& s : old) {
        if (!s.row) continue;
        std::size_t i = s.hash & mask;
        while (keySlots_[i].row) i = (i + 1) & mask;
        keySlots_[i] = s;
    }
}

// Finds the entry by row pointer rather than by key, walking the probe run that starts at the
// hash's home slot. It does nothing if the run ends before reaching the row.
void CellbaseList::keyEraseRow(uint64_t hash, const CellbaseListRow* row) {
    if (keySlots_.empty()) return;
    const std::size_t mask = keySlots_.size() - 1;
    for (std::size_t i = hash & mask; keySlots_[i].row; i = (i + 1) & mask) {
        if (keySlots_[i].row == row) {
            keyErase(i);
            return;
        }
    }
}

// Example with mask 15: entries at slot 5 (home 5), slot 6 (home 5) and slot 7 (home 7). Erasing
// slot 5 moves the entry from 6 into 5; the entry at 7 stays because its home lies in (6,7]. Slot
// 6 is then cleared.
void CellbaseList::keyErase(std::size_t slot) {
    // Backward shift: later entries of the run move up so that no probe
    // stops early at the freed slot.
    const std::size_t mask = keySlots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t i = (slot + 1) & mask; keySlots_[i].row; i = (i + 1) & mask) {
        const std::size_t home = keySlots_[i].hash & mask;
        // The entry may fill the hole unless its home lies cyclically in (hole, i].
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (stays) continue;
        keySlots_[hole] = keySlots_[i];
        hole = i;
    }
    keySlots_[hole] = KeySlot{};
    --keyCount_;
}

// Also frees the table's memory; the next keyReserve builds it again with at least 16 slots.
void CellbaseList::keyClear() {
    keySlots_.clear();
    keySlots_.shrink_to_fit();
    keyCount_ = 0;
}

// Mode 0 requires every condition to hold, mode 1 requires any. Conditions that name unknown
// columns are skipped, and a list of such conditions only yields false in both modes. An empty or
// missing list yields true for mode 0 and false for mode 1.
bool CellbaseList::matchColumns(const CellbaseConditions* conditions, const CellbaseListRow& row, int mode) const {
    if (!conditions || conditions->empty()) return mode == 0;
    bool named = false;
    bool result = false;
    for (const CellbaseCondition& c : *conditions) {
        const int col = columnIndex(c.column);
        if (col < 0) continue;
        named = true;
        result = cellbase_condition_test(row.cells[static_cast<std::size_t>(col)], c,
                                         columns_[static_cast<std::size_t>(col)].type);
        if (mode == 0 && !result) return false;
        if (mode == 1 && result) return true;
    }
    return named && result;
}

// A null tree matches every row. An AND node needs its own conditions and each child that is
// present.
bool CellbaseList::checkColumns(const CellbaseConditionNode* node, const CellbaseListRow& row) const {
    if (!node) return true;
    if (node->op == CellbaseConditionNode::AND) {
        bool r = matchColumns(node->conditions, row, 0);
        if (r && node->first) r = checkColumns(node->first.get(), row);
        if (r && node->second) r = checkColumns(node->second.get(), row);
        return r;
    }
    // An OR node's own conditions count only when there are some.
    bool r = node->conditions && matchColumns(node->conditions, row, 1);
    // Only children that exist take part: a missing child must not make an OR node true.
    if (!r && node->first) r = checkColumns(node->first.get(), row);
    if (!r && node->second) r = checkColumns(node->second.get(), row);
    return r;
}

// A ProviderID, when given (0 included), must equal the provider's number. A provider without a
// selector column matches any tree.
bool CellbaseList::providerMatches(const CellbaseDataProvider& p, const CellbaseOption* providerId,
                                   const CellbaseConditionNode* tree) const {
    if (providerId && providerIdOf(providerId) != p.number) return false;
    if (p.selectorColumn.empty()) return true;
    return selectorAllows(p, tree);
}

// compare_exchange_weak reloads cur when it fails, so the loop ends as soon as the counter is at
// least value. An explicitly assigned auto-number therefore pushes later automatic numbers past
// it.
void CellbaseList::raiseCounter(uint64_t value) {
    uint64_t cur = counter_.load();
    while (value > cur && !counter_.compare_exchange_weak(cur, value)) {}
}

// Every assignment that names the column (ignoring case) and is either untyped or of the column's
// type is applied in order, so the last one wins. Untyped values are parsed from text; IDLIST
// values go through the list operation. On CB_ERR_PASSWORD_FORMAT the cells are left partly
// assigned, and both callers then throw them away.
int CellbaseList::applyAssignments(const CellbaseAssignments& assignments, std::vector<cellbase_value>& cells,
                                   const std::vector<cellbase_value>* oldCells, bool adding,
                                   std::vector<bool>& assigned) {
    assigned.assign(columns_.size(), false);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const CellbaseListColumn& col = columns_[i];
        for (const CellbaseAssignment& a : assignments) {
            if (!equalsIgnoreCase(a.column, col.name)) continue;
            if (a.type != CellbaseValueType::VOID && a.type != col.type) continue;
            if (a.type == CellbaseValueType::VOID) {
                if (adding) {
                    cells[i].assignFromText(col.type, a.value.getText());
                } else {
                    cells[i].setFromText(col.type, a.value.getText());
                }
            } else if (col.type == CellbaseValueType::IDLIST) {
                cellbase_assignment_apply_list(a, cells[i]);
            } else {
                cellbase_value_copy(col.type, &a.value, cells[i]);
            }
            assigned[i] = true;
        }
        if (!assigned[i]) continue;
        // The new password text is set against the old one: the row's current text when modifying,
        // or the column default when adding.
        if (col.type == CellbaseValueType::PWD) {
            const std::string& old = oldCells ? (*oldCells)[i].getText() : col.defaultValue.getText();
            if (!cells[i].setSecretText(old, db_->getPasswordMethod(), db_->secretEncoder(), db_->scrambleKey())) {
                return CB_ERR_PASSWORD_FORMAT;
            }
        }
        if (col.flags & CB_FLAG_AUTO_NUMBER) raiseCounter(cells[i].u64());
    }
    return CB_ERR_OK;
}

// The limit counts one byte past the text: with a stringLimit of 8, seven characters pass and
// eight are refused.
int CellbaseList::checkStringLimits(const std::vector<cellbase_value>& cells) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const CellbaseListColumn& c = columns_[i];
        if (c.type == CellbaseValueType::STRING && (c.flags & CB_FLAG_STRING_LIMIT) &&
            cells[i].getText().size() + 1 > c.stringLimit) {
            return CB_ERR_STRING_LIMIT;
        }
    }
    return CB_ERR_OK;
}

// Columns are returned in the order requested, and unknown names are dropped. A name that matches
// several columns adds each of them.
int CellbaseList::search(cellbase_result& result, const CellbaseConditionNode* tree, const CellbaseColumnNames* columns,
                         const CellbaseOptions& options, int64_t limit, uint64_t offset, const CellbaseSortSpec* sort) {
    cell::ReadGuard s(db_->structMutex());
    std::vector<std::size_t> chosen;
    if (!columns) {
        for (std::size_t i = 0; i < columns_.size(); ++i) chosen.push_back(i);
    } else {
        for (const std::string& name : *columns) {
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (equalsIgnoreCase(columns_[i].name, name)) chosen.push_back(i);
            }
        }
    }
    for (std::size_t i : chosen) result.addColumn(columns_[i].name, columns_[i].type, columns_[i].flags);

    const CellbaseOption* providerId = cellbase_option_find(options, "ProviderID");
    // With a sort, no ProviderID and no providers, sortedSearch copies only the rows that survive
    // the cut.
    if (sort && ownRows(providerId) && !providerId) {
        cell::ReadGuard p(providerMutex_);
        if (providers_.empty()) return sortedSearch(result, tree, chosen, limit, offset, *sort);
    }
    // Without a sort, offset and limit are applied while scanning. With a sort, every match is
    // gathered first and cut after sorting.
    const bool scanLimits = !sort;
    uint64_t toSkip = scanLimits ? offset : 0;
    auto full = [&] { return scanLimits && limit >= 0 && result.rowCount() >= static_cast<uint64_t>(limit); };
    if (ownRows(providerId)) {
        cell::ReadGuard g(mutex_);
        for (const CellbaseListRow& row : rows_) {
            if (full()) break;
            if (!checkColumns(tree, row)) continue;
            if (toSkip > 0) {
                --toSkip;
                continue;
            }
            CellbaseRowTags tags;
            tags.ref = row.ref;
            result.addRow(tags);
            for (std::size_t k = 0; k < chosen.size(); ++k) {
                cellbase_value_copy(columns_[chosen[k]].type, &row.cells[chosen[k]], *result.lastRowCell(k));
            }
        }
    }
    {
        cell::ReadGuard p(providerMutex_);
        const bool force = [&] {
            const CellbaseOption* o = cellbase_option_find(options, "ForceLDAP");
            return o && !o->value.empty();
        }();
        for (const auto& provider : providers_) {
            if (full()) break;
            if (!providerMatches(*provider, providerId, tree)) continue;
            bool unsorted = false, appliedOffset = false;
            // Each provider is told how many rows are still wanted when a limit applies.
            int64_t left = limit;
            if (scanLimits && limit >= 0) left = limit - static_cast<int64_t>(result.rowCount());
            const int code = provider->search(result, tree, options, toSkip, left, sort, unsorted, appliedOffset);
            // If an unavailable provider comes after rows were found, the search keeps them and
            // stops asking providers, unless ForceLDAP is non-empty.
            if (code == CB_ERR_LDAP_UNAVAILABLE) {
                if (result.rowCount() == 0 || force) return code;
                break;
            }
            // Any other error returns at once and leaves the rows gathered so far in result.
            if (code != CB_ERR_OK) return code;
        }
    }
    // Only the first limit+offset places are sorted. Example: with 100 rows, offset 20 and limit
    // 10, 30 places are sorted and rows 21 to 30 are kept.
    if (sort && result.rowCount() > 0) {
        const std::size_t count = limit < 0 ? result.rowCount()
                                            : static_cast<std::size_t>(std::min<uint64_t>(
                                                  static_cast<uint64_t>(limit) + offset, result.rowCount()));
        result.sortRows(*sort, count);
        if (offset != 0 || limit >= 0) result.applyOffsetLimit(offset, limit);
    }
    return CB_ERR_OK;
}

// Runs with the read lock on providerMutex_ held by search, and takes mutex_ for the walk.
int CellbaseList::sortedSearch(cellbase_result& result, const CellbaseConditionNode* tree,
                               const std::vector<std::size_t>& chosen, int64_t limit, uint64_t offset,
                               const CellbaseSortSpec& sort) {
    // Same answer as copying every match, sorting the result and cutting it,
    // but only the rows that stay are copied.
    cell::ReadGuard g(mutex_);
    std::vector<const CellbaseListRow*> matches;
    for (const CellbaseListRow& row : rows_) {
        if (checkColumns(tree, row)) matches.push_back(&row);
    }
    // The sort column must be among the returned columns; if it is not, the matches keep their
    // list order.
    std::size_t key = chosen.size();
    for (std::size_t k = 0; k < chosen.size() && key == chosen.size(); ++k) {
        if (equalsIgnoreCase(columns_[chosen[k]].name, sort.column)) key = k;
    }
    if (key < chosen.size() && matches.size() > 1) {
        const std::size_t col = chosen[key];
        const CellbaseValueType type = columns_[col].type;
        const bool ascending = sort.direction > 0;
        auto before = [&](const CellbaseListRow* a, const CellbaseListRow* b) {
            const int c = cellbase_sort_compare(type, a->cells[col], b->cells[col]);
            return ascending ? c < 0 : c > 0;
        };
        // partial_sort does not keep the order of equal keys, whereas stable_sort, used when every
        // match is returned, does.
        const std::size_t count =
            limit < 0
                ? matches.size()
                : static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit) + offset, matches.size()));
        if (count < matches.size()) {
            std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(count), matches.end(),
                              before);
        } else {
            std::stable_sort(matches.begin(), matches.end(), before);
        }
    }
    // An offset past the end gives an empty range. Example: with 5 matches, offset 3 and limit 10,
    // rows 3 and 4 are copied.
    const std::size_t from = static_cast<std::size_t>(std::min<uint64_t>(offset, matches.size()));
    std::size_t to = matches.size();
    if (limit >= 0) to = static_cast<std::size_t>(std::min<uint64_t>(from + static_cast<uint64_t>(limit), to));
    result.reserveRows(result.rowCount() + (to - from));
    for (std::size_t i = from; i < to; ++i) {
        CellbaseRowTags tags;
        tags.ref = matches[i]->ref;
        result.addRow(tags);
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            cellbase_value_copy(columns_[chosen[k]].type, &matches[i]->cells[chosen[k]], *result.lastRowCell(k));
        }
    }
    return CB_ERR_OK;
}

int CellbaseList::modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
                         const CellbaseOptions& options) {
    cell::ReadGuard s(db_->structMutex());
    const CellbaseOption* providerId = cellbase_option_find(options, "ProviderID");
    if (ownRows(providerId)) {
        cell::WriteGuard g(mutex_);
        bool unitChanged = false;
        int code = CB_ERR_OK;
        const bool keys = hasKeys();
        for (auto it = rows_.begin(); it != rows_.end(); ++it) {
            // Only the flat conditions are tested, all of which must hold, so empty conditions
            // select every row.
            if (!matchColumns(&conditions, *it, 0)) continue;
            // Changes are built on a copy, so a refused row keeps its old cells.
            std::vector<cellbase_value> next = it->cells;
            std::vector<bool> assigned;
            code = applyAssignments(assignments, next, &it->cells, false, assigned);
            if (code == CB_ERR_OK) code = checkStringLimits(next);
            if (code != CB_ERR_OK) break;
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (columns_[i].callback) {
                    columns_[i].callback(name_, columns_[i].name, columns_[i].type, &it->cells[i], &next[i], 1);
                }
            }
            // Records whether any assigned column is a key, is a trigger column, or lacks
            // CB_FLAG_NO_CHANGE. Only that last kind marks the unit as changed.
            bool keyAssigned = false, fires = false, counts = false;
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (!assigned[i]) continue;
                keyAssigned |= (columns_[i].flags & CB_FLAG_KEY) != 0;
                fires |= (columns_[i].flags & CB_FLAG_TRIGGER) != 0;
                counts |= !(columns_[i].flags & CB_FLAG_NO_CHANGE);
            }
            std::string oldKey, newKey;
            if (keys && keyAssigned) {
                oldKey = keyOf(it->cells);
                newKey = keyOf(next);
                // Only a different key that is already indexed counts as a duplicate; a row that
                // keeps its key passes.
                if (newKey != oldKey && keyFind(newKey)) {
                    code = CB_ERR_DUPLICATE_KEY;
                    break;
                }
            }
            // Once any assigned column is a trigger column, every trigger column of the row fires.
            if (fires) {
                for (std::size_t i = 0; i < columns_.size(); ++i) {
                    if (columns_[i].flags & CB_FLAG_TRIGGER) {
                        db_->fireTriggers(name_, columns_[i].name, columns_[i].type, &it->cells[i], &next[i]);
                    }
                }
            }
            if (rowCallback_) rowCallback_(name_, it->cells.data(), next.data(), columns_.size());
            it->cells = std::move(next);
            // The old entry is removed before keyReserve, which may rehash the table; the probe
            // for the new key comes after it.
            if (keys && keyAssigned && newKey != oldKey) {
                keyEraseRow(keyHash(oldKey), &*it);
                keyReserve(keyCount_ + 1);
                const uint64_t hash = keyHash(newKey);
                const std::size_t slot = keySlot(newKey, hash);
                if (!keySlots_[slot].row) ++keyCount_;
                keySlots_[slot] = {hash, &*it};
            }
            unitChanged |= counts;
        }
        // Rows changed before an error stay changed, and count as a change.
        if (unitChanged) changed();
        if (code != CB_ERR_OK) return code;
    }
    int code = CB_ERR_OK;
    CellbaseConditionNode node;
    node.conditions = &conditions;
    cell::ReadGuard p(providerMutex_);
    // Every matching provider is called, and the code returned is the one from the last provider
    // called.
    for (const auto& provider : providers_) {
        if (providerMatches(*provider, providerId, &node)) code = provider->modify(conditions, assignments, options);
    }
    return code;
}

int CellbaseList::add(const CellbaseAssignments& assignments, const CellbaseOptions& options) {
    const CellbaseOption* providerId = cellbase_option_find(options, "ProviderID");
    if (ownRows(providerId)) return addLocal(assignments, options);
    cell::ReadGuard p(providerMutex_);
    for (const auto& provider : providers_) {
        // Only the first provider with that number gets the row; if none has it, the result is
        // CB_ERR_TABLE_NOT_FOUND.
        if (provider->number == providerIdOf(providerId)) return provider->add(assignments, options);
    }
    return CB_ERR_TABLE_NOT_FOUND;
}

int CellbaseList::addLocal(const CellbaseAssignments& assignments, const CellbaseOptions& /*options*/) {
    {
        cell::ReadGuard g(mutex_);
        // An early check under the read lock refuses a full list before the row is built.
        if (rowLimit_ != 0 && rowCount_ >= rowLimit_) return CB_ERR_TABLE_LIMIT;
    }
    cell::ReadGuard s(db_->structMutex());
    CellbaseListRow row;
    row.cells.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].flags & CB_FLAG_AUTO_NUMBER) {
            // Each automatic number is one past the counter's previous value, and fetch_add keeps
            // numbers unique across threads.
            row.cells[i].setU64(counter_.fetch_add(1) + 1);
        } else {
            cellbase_value_copy(columns_[i].type, &columns_[i].defaultValue, row.cells[i]);
        }
    }
    std::vector<bool> assigned;
    if (const int code = applyAssignments(assignments, row.cells, nullptr, true, assigned)) return code;

    cell::WriteGuard g(mutex_);
    // Checked again under the write lock: another thread may have added meanwhile.
    if (rowLimit_ != 0 && rowCount_ >= rowLimit_) return CB_ERR_TABLE_LIMIT;
    if (const int code = checkStringLimits(row.cells)) return code;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].callback) {
            columns_[i].callback(name_, columns_[i].name, columns_[i].type, nullptr, &row.cells[i], 1);
        }
    }
    // One index probe per row: it finds the key or the free slot the new
    // row takes once it is in place. In a large list the probe misses the
    // cache: its line is fetched while the row's node is made.
    const bool keys = hasKeys();
    std::string key;
    uint64_t hash = 0;
    if (keys) {
        key = keyOf(row.cells);
        hash = keyHash(key);
        // Reserved before the probe, since a rehash would move the slot the probe finds.
        keyReserve(keyCount_ + 1);
        __builtin_prefetch(&keySlots_[hash & (keySlots_.size() - 1)]);
    }
    // The row sits in a one-node list until the duplicate check passes. splice moves the node
    // without copying it, so the pointer stored in the index stays valid.
    std::list<CellbaseListRow> node;
    node.push_back(std::move(row));
    std::size_t slot = 0;
    if (keys) {
        slot = keySlot(key, hash);
        if (keySlots_[slot].row) return CB_ERR_DUPLICATE_KEY;
    }
    // The reference number is used up only by a row that is actually inserted.
    node.back().ref = nextRef_;
    rows_.splice(rows_.end(), node);
    ++nextRef_;
    if (keys) {
        keySlots_[slot] = {hash, &rows_.back()};
        ++keyCount_;
    }
    ++rowCount_;
    changed();
    // The row callback gets null for the old cells when a row is added.
    if (rowCallback_) rowCallback_(name_, nullptr, rows_.back().cells.data(), columns_.size());
    return CB_ERR_OK;
}

int CellbaseList::remove(const CellbaseConditions& conditions, const CellbaseOptions& options) {
    cell::ReadGuard s(db_->structMutex());
    {
        cell::WriteGuard g(mutex_);
        const bool keys = hasKeys();
        bool any = false;
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (!matchColumns(&conditions, *it, 0)) {
                ++it;
                continue;
            }
            // Triggers, then column callbacks, then the row callback each see the removed values
            // with a null new value.
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (columns_[i].flags & CB_FLAG_TRIGGER) {
                    db_->fireTriggers(name_, columns_[i].name, columns_[i].type, &it->cells[i], nullptr);
                }
            }
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                if (columns_[i].callback) {
                    columns_[i].callback(name_, columns_[i].name, columns_[i].type, &it->cells[i], nullptr, 1);
                }
            }
            if (rowCallback_) rowCallback_(name_, it->cells.data(), nullptr, columns_.size());
            // The index entry must go before the erase, because it points at the row.
            if (keys) keyEraseRow(keyHash(keyOf(it->cells)), &*it);
            it = rows_.erase(it);
            --rowCount_;
            any = true;
        }
        if (any) changed();
    }
    int code = CB_ERR_OK;
    const CellbaseOption* providerId = cellbase_option_find(options, "ProviderID");
    CellbaseConditionNode node;
    node.conditions = &conditions;
    cell::ReadGuard p(providerMutex_);
    for (const auto& provider : providers_) {
        if (providerMatches(*provider, providerId, &node)) code = provider->remove(conditions, options);
    }
    return code;
}

uint64_t CellbaseList::getItemCount(const CellbaseConditionNode* tree) {
    cell::ReadGuard g(mutex_);
    // Without a tree, the stored count is returned without walking the rows.
    if (!tree) return rowCount_;
    uint64_t n = 0;
    for (const CellbaseListRow& row : rows_) n += checkColumns(tree, row) ? 1 : 0;
    return n;
}

// The index is cleared with the rows, since its entries point into rows_. No callbacks or triggers
// run, and changed() is not called.
void CellbaseList::clearAllData() {
    cell::WriteGuard g(mutex_);
    rows_.clear();
    keyClear();
    rowCount_ = 0;
}

// Given a function, that function decides for each cell and reports whether it changed anything.
// Without one, cells of the same type that equal oldValue are replaced by newValue. Example: with
// 3 rows, at most 3 restarts happen, after which the walk just moves on.
void CellbaseList::processReferences(const std::string& name, CellbaseValueType type, const cellbase_value* oldValue,
                                     const cellbase_value* newValue, const CellbaseReferenceFunction& function) {
    const int col = columnIndex(name);
    if (col < 0) return;
    const auto c = static_cast<std::size_t>(col);
    cell::WriteGuard g(mutex_);
    bool any = false;
    // A reference function that keeps asking for a restart would walk for
    // ever: every row may restart the walk at most once per call.
    uint64_t restartsLeft = rowCount_;
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (function) {
            bool restart = false;
            any |= function(oldValue, newValue, it->cells[c], restart);
            if (restart && restartsLeft > 0) {
                --restartsLeft;
                it = rows_.begin();
                continue;
            }
        } else if (columns_[c].type == type && oldValue && cellbase_value_compare(type, it->cells[c], *oldValue) == 0) {
            cellbase_value_copy(type, newValue, it->cells[c]);
            any = true;
        }
        ++it;
    }
    if (!any) return;
    if (columns_[c].flags & CB_FLAG_KEY) {
        // Keys may have changed under the index.
        keyClear();
        // Sized for every row before the index is rebuilt, so no rehash happens during the loop.
        keyReserve(rowCount_);
        for (CellbaseListRow& row : rows_) {
            // The first row of a repeated key keeps the index entry.
            const std::string key = keyOf(row.cells);
            const uint64_t hash = keyHash(key);
            const std::size_t slot = keySlot(key, hash);
            if (keySlots_[slot].row) continue;
            keySlots_[slot] = {hash, &row};
            ++keyCount_;
        }
    }
    // Called once per call, however many cells changed.
    changed();
}

}  // namespace vantrel::cellbase
