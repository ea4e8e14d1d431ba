/*
 * Holds the process-wide database pointer and implements CellbaseDatabase: creation, lookup and
 * removal of tables and lists by case-insensitive name, their variables and columns configured by
 * tags, a function registry with argument and rights checks, triggers, and meta queries that build
 * result sets. A trigger links a source unit's variable to a target unit's variable and raises the
 * target's level above the source's. units_ is kept stably sorted by level, so sources come before
 * the units they feed. A trigger named before its source exists stays unresolved until a
 * trigger-flagged variable or column is created on that source. structMutex_ is taken before a
 * unit's own lock.
 */
#include "cellbase/database.h"

#include <algorithm>
#include <atomic>

#include "cellbase/error_code.h"
#include "cellbase/names.h"

namespace vantrel::cellbase {
namespace {

// Stored with release and read with acquire, so a thread that sees the pointer also sees the
// database built before it was set.
std::atomic<CellbaseDatabase*> gDatabase{nullptr};

// Null when the tag holds another alternative; callers treat that as a wrong value.
const std::string* tagText(const CellbaseTag& t) { return std::get_if<std::string>(&t.value); }
const int64_t* tagNumber(const CellbaseTag& t) { return std::get_if<int64_t>(&t.value); }

// Applies a tag that table variables and list columns share. Returns 0,
// CB_ERR_WRONG_REQUEST for a wrong value or a trigger onto `unit` itself, or
// -1 for a tag that is not shared.
int applySharedCellTag(const CellbaseTag& t, CellbaseValueType type, std::string_view unit, uint32_t& flags,
                       CellbaseCellCallback& callback, cellbase_value& value,
                       std::vector<const CellbaseTriggerSource*>& sources) {
    // CB_TAG_VALUE parses its text in the cell's type into the default value. The trigger sources
    // collected here point into the caller's tags and are used before the creating call returns.
    switch (t.tag) {
        case CB_TAG_VALUE:
            if (!tagText(t)) return CB_ERR_WRONG_REQUEST;
            value.setFromText(type, *tagText(t));
            return CB_ERR_OK;
        case CB_TAG_CELL_CALLBACK:
            if (!std::holds_alternative<CellbaseCellCallback>(t.value)) return CB_ERR_WRONG_REQUEST;
            callback = std::get<CellbaseCellCallback>(t.value);
            return CB_ERR_OK;
        case CB_TAG_TRIGGER:
        case CB_TAG_TRIGGER_ALT: {
            const auto* s = std::get_if<CellbaseTriggerSource>(&t.value);
            // A trigger whose source is the unit being defined is refused.
            if (!s || equalsIgnoreCase(s->unit, unit)) return CB_ERR_WRONG_REQUEST;
            sources.push_back(s);
            return CB_ERR_OK;
        }
        case CB_TAG_FLAG_KEY: flags |= CB_FLAG_KEY; return CB_ERR_OK;
        case CB_TAG_FLAG_USER: flags |= CB_FLAG_USER; return CB_ERR_OK;
        case CB_TAG_FLAG_NOT_SAVED: flags |= CB_FLAG_NOT_SAVED; return CB_ERR_OK;
        case CB_TAG_FLAG_NO_CHANGE: flags |= CB_FLAG_NO_CHANGE; return CB_ERR_OK;
        case CB_TAG_FLAG_TRIGGER: flags |= CB_FLAG_TRIGGER; return CB_ERR_OK;
        // Callers handle their own tags before calling, so any tag reaching this default makes the
        // definition fail.
        default: return -1;
    }
}

}  // namespace

CellbaseDatabase* cellbase_database() { return gDatabase.load(std::memory_order_acquire); }
void cellbase_set_database(CellbaseDatabase* db) { gDatabase.store(db, std::memory_order_release); }

// Returns false only when no database is set; createFunction itself cannot fail.
bool cellbase_create_function(std::string_view name, CellbaseFunctionCallback callback, uint32_t rights,
                              std::span<const CellbaseTag> tags) {
    CellbaseDatabase* db = cellbase_database();
    if (!db) return false;
    db->createFunction(name, callback, rights, tags);
    return true;
}

int cellbase_item_count_x64(uint64_t& count, std::string_view list, const CellbaseConditionNode* tree) {
    CellbaseDatabase* db = cellbase_database();
    // A missing database is reported the same way as a missing list.
    return db ? db->itemCount(count, list, tree) : CB_ERR_TABLE_NOT_FOUND;
}

int cellbase_item_count(std::string_view list, const CellbaseConditions* conditions, uint32_t& count) {
    // A flat chain is wrapped as one AND node with no children; null conditions pass a null tree,
    // which counts every row.
    CellbaseConditionNode node;
    node.conditions = conditions;
    uint64_t wide = 0;
    const int code = cellbase_item_count_x64(wide, list, conditions ? &node : nullptr);
    // count is untouched on error, and a count above UINT32_MAX keeps only its low 32 bits.
    if (code == CB_ERR_OK) count = static_cast<uint32_t>(wide);
    return code;
}

CellbaseDatabase::~CellbaseDatabase() {
    destroyed_ = true;
    // Clearing units_ in the body destroys the units while triggers_, functions_ and the lock
    // points still exist and destroyed_ is already true.
    units_.clear();
}

int CellbaseDatabase::createTable(std::string_view name, std::string_view dataset, std::span<const CellbaseTag> tags) {
    // The unit is built and tagged before any lock. A failing tag returns, the unique_ptr destroys
    // the unit, and the database is unchanged.
    auto table = std::make_unique<CellbaseTable>(this, std::string(name), dataset);
    for (const CellbaseTag& t : tags) {
        if (!table->applyUnitTag(t)) return CB_ERR_WRONG_REQUEST;
    }
    cell::WriteGuard g(structMutex_);
    units_.push_back(std::move(table));
    // The stable sort keeps creation order among units of equal level.
    sortUnits();
    return CB_ERR_OK;
}

int CellbaseDatabase::createList(std::string_view name, std::string_view dataset, int64_t parameter,
                                 std::span<const CellbaseTag> tags) {
    auto list = std::make_unique<CellbaseList>(this, std::string(name), dataset, parameter);
    for (const CellbaseTag& t : tags) {
        if (!list->applyUnitTag(t)) return CB_ERR_WRONG_REQUEST;
    }
    cell::WriteGuard g(structMutex_);
    units_.push_back(std::move(list));
    sortUnits();
    return CB_ERR_OK;
}

int CellbaseDatabase::createTableVariable(std::string_view tableName, std::string_view variable, CellbaseValueType type,
                                          std::span<const CellbaseTag> tags) {
    if (type == CellbaseValueType::VOID) return CB_ERR_WRONG_REQUEST;
    cell::WriteGuard g(structMutex_);
    // The cast relies on findUnitLocked filtering by kind.
    auto* table = static_cast<CellbaseTable*>(findUnitLocked(tableName, CB_UNIT_TABLE));
    if (!table) return CB_ERR_TABLE_NOT_FOUND;
    CellbaseVariable v;
    v.name.assign(variable);
    v.type = type;
    std::vector<const CellbaseTriggerSource*> sources;
    for (const CellbaseTag& t : tags) {
        // Table-only tags are checked first, and everything else goes to the shared handler.
        if (t.tag == CB_TAG_BOUND_VALUE) {
            if (!std::holds_alternative<CellbaseBoundValue>(t.value)) return CB_ERR_WRONG_REQUEST;
            v.bound = std::get<CellbaseBoundValue>(t.value);
        } else if (t.tag == CB_TAG_STRING_LIMIT) {
            // The limit must lie in 0..UINT32_MAX, so -1 or 5000000000 is refused.
            if (!tagNumber(t) || *tagNumber(t) < 0 || *tagNumber(t) > UINT32_MAX) return CB_ERR_WRONG_REQUEST;
            v.flags |= CB_FLAG_STRING_LIMIT;
            v.stringLimit = static_cast<uint32_t>(*tagNumber(t));
        } else if (applySharedCellTag(t, type, table->name(), v.flags, v.callback, v.value, sources) != 0) {
            // Every failure returns before any trigger is registered or the variable is stored, so
            // a refused definition leaves nothing behind.
            return CB_ERR_WRONG_REQUEST;
        }
    }
    for (const CellbaseTriggerSource* s : sources) {
        // registerTrigger and resolvePending take structMutex_ again while g holds it; this
        // nesting depends on the lock point taking no lock.
        registerTrigger(s->unit, s->variable, table->name(), v.name, s->function);
    }
    // Creating a trigger-flagged variable resolves the pending triggers that name this table as
    // their source.
    const bool fires = v.flags & CB_FLAG_TRIGGER;
    {
        cell::WriteGuard u(table->mutex());
        // The table's own lock is taken inside structMutex_, matching the lock order.
        table->variables_.push_back(std::move(v));
    }
    // Called after the table lock is released, since resolvePending walks other units.
    if (fires) resolvePending(table->name());
    return CB_ERR_OK;
}

int CellbaseDatabase::createListVariable(std::string_view listName, std::string_view column, CellbaseValueType type,
                                         uint32_t columnWord, uint32_t stringLimit, std::span<const CellbaseTag> tags) {
    if (type == CellbaseValueType::VOID) return CB_ERR_WRONG_REQUEST;
    cell::WriteGuard g(structMutex_);
    auto* list = static_cast<CellbaseList*>(findUnitLocked(listName, CB_UNIT_LIST));
    if (!list) return CB_ERR_TABLE_NOT_FOUND;
    cell::WriteGuard u(list->mutex());
    // Columns can only be added while the list has no rows; otherwise CB_ERR_SYSTEM is returned.
    if (list->rowCount_ > 0) return CB_ERR_SYSTEM;
    CellbaseListColumn c;
    c.name.assign(column);
    c.type = type;
    c.columnWord = columnWord;
    c.stringLimit = stringLimit;
    std::vector<const CellbaseTriggerSource*> sources;
    for (const CellbaseTag& t : tags) {
        if (t.tag == CB_TAG_FLAG_AUTO_NUMBER) {
            c.flags |= CB_FLAG_AUTO_NUMBER;
        } else if (t.tag == CB_TAG_STRING_LIMIT) {
            // The tag only sets the flag; the limit comes from the stringLimit argument.
            c.flags |= CB_FLAG_STRING_LIMIT;  // the limit is the creation argument
        } else if (applySharedCellTag(t, type, list->name(), c.flags, c.callback, c.defaultValue, sources) != 0) {
            return CB_ERR_WRONG_REQUEST;
        }
    }
    for (const CellbaseTriggerSource* s : sources) {
        registerTrigger(s->unit, s->variable, list->name(), c.name, s->function);
    }
    const bool fires = c.flags & CB_FLAG_TRIGGER;
    list->columns_.push_back(std::move(c));
    // The list lock is released before resolvePending, while g still holds structMutex_.
    u.unlock();
    if (fires) resolvePending(list->name());
    return CB_ERR_OK;
}

void CellbaseDatabase::dropTable(std::string_view name) {
    // The cut unit's unique_ptr is discarded, which destroys it; then every trigger naming it as
    // source or target is erased.
    cutTable(name);
    removeTriggersOf(name);
}

void CellbaseDatabase::dropList(std::string_view name) {
    cutList(name);
    removeTriggersOf(name);
}

CellbaseUnit* CellbaseDatabase::findUnitLocked(std::string_view name, int kind) {
    for (const auto& u : units_) {
        // Kind 0 matches any unit. Duplicate names are allowed, so the first in level order wins.
        if ((kind == 0 || u->kind() == kind) && equalsIgnoreCase(u->name(), name)) return u.get();
    }
    return nullptr;
}

CellbaseUnit* CellbaseDatabase::findUnit(std::string_view name, CellbaseUnitKind kind) {
    cell::ReadGuard g(structMutex_);
    // The pointer outlives the read guard; callers use it unlocked.
    return findUnitLocked(name, kind);
}
CellbaseUnit* CellbaseDatabase::findUnit(std::string_view name) {
    cell::ReadGuard g(structMutex_);
    return findUnitLocked(name, 0);
}
CellbaseList* CellbaseDatabase::findList(std::string_view name) {
    return static_cast<CellbaseList*>(findUnit(name, CB_UNIT_LIST));
}
CellbaseTable* CellbaseDatabase::findTable(std::string_view name) {
    return static_cast<CellbaseTable*>(findUnit(name, CB_UNIT_TABLE));
}

std::unique_ptr<CellbaseUnit> CellbaseDatabase::cutUnit(std::string_view name, CellbaseUnitKind kind) {
    cell::WriteGuard g(structMutex_);
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        if ((*it)->kind() == kind && equalsIgnoreCase((*it)->name(), name)) {
            // The unit is moved out before erase, so the caller owns it. Triggers naming it remain
            // unless dropTable/dropList remove them.
            std::unique_ptr<CellbaseUnit> unit = std::move(*it);
            units_.erase(it);
            return unit;
        }
    }
    return nullptr;
}

void CellbaseDatabase::removeTriggersOf(std::string_view unit) {
    cell::WriteGuard g(structMutex_);
    std::erase_if(triggers_, [&](const CellbaseTrigger& t) {
        return equalsIgnoreCase(t.targetUnit, unit) || equalsIgnoreCase(t.sourceUnit, unit);
    });
}

bool CellbaseDatabase::setPasswordMethod(std::string_view method) {
    static constexpr std::string_view kMethods[] = {"DE3", "NUL", "SHA", "MD5", "XOR", "D3S"};
    // The comparison is exact and case-sensitive, unlike names elsewhere, so "sha" is refused and
    // the method stays as it was.
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return false;
    passwordMethod_.assign(method);
    return true;
}

uint32_t CellbaseDatabase::getTimestamp(std::string_view unit) {
    CellbaseUnit* u = findUnit(unit);
    // An unknown unit gives 0.
    return u ? u->timestamp() : 0;
}

uint32_t CellbaseDatabase::getDatasetTimestamp(std::string_view dataset) {
    cell::ReadGuard g(structMutex_);
    uint32_t sum = 0;
    for (const auto& u : units_) {
        // Sums the timestamps of the dataset's units, wrapping in uint32_t; an unknown dataset
        // gives 0.
        if (equalsIgnoreCase(u->dataset(), dataset)) sum += u->timestamp();
    }
    return sum;
}

int CellbaseDatabase::itemCount(uint64_t& count, std::string_view list, const CellbaseConditionNode* tree) {
    cell::ReadGuard g(structMutex_);
    CellbaseUnit* u = findUnitLocked(list, CB_UNIT_LIST);
    if (!u) return CB_ERR_TABLE_NOT_FOUND;
    count = u->getItemCount(tree);
    return CB_ERR_OK;
}

// ---- Functions ----

void CellbaseDatabase::createFunction(std::string_view name, CellbaseFunctionCallback callback, uint32_t rights,
                                      std::span<const CellbaseTag> tags) {
    CellbaseFunction f;
    f.name.assign(name);
    f.callback = callback;
    f.rights = rights;
    for (const CellbaseTag& t : tags) {
        // A tag holding the wrong alternative is skipped without error.
        if (t.tag == CB_TAG_FUNC_MIN_ARGS && tagNumber(t)) {
            // Out-of-range counts are clamped, so 5000000000 becomes INT32_MAX.
            f.minArgs = static_cast<int32_t>(std::clamp<int64_t>(*tagNumber(t), INT32_MIN, INT32_MAX));
        } else if (t.tag == CB_TAG_FUNC_DESCRIPTION && tagText(t)) {
            f.description = *tagText(t);
        } else if (t.tag == CB_TAG_FUNC_GROUP && tagText(t)) {
            f.group = *tagText(t);
        }
    }
    cell::WriteGuard g(funcMutex_);
    // No duplicate check; callFunction uses the first function of a name.
    functions_.push_back(std::move(f));
}

int CellbaseDatabase::callFunction(std::string_view name, int argc, const char* const* argv, CellbaseSession* session,
                                   uint32_t rights, std::unique_ptr<cellbase_result>& out) {
    // Checked before the registry, with no argument or rights check, so a registered function
    // named FuncList is never reached here.
    if (equalsIgnoreCase(name, "FuncList")) {
        out = newResult(5);
        out->addColumn("Name", CellbaseValueType::STRING, 0);
        out->addColumn("Description", CellbaseValueType::STRING, 0);
        out->addColumn("Group", CellbaseValueType::STRING, 0);
        cell::ReadGuard g(funcMutex_);
        for (const CellbaseFunction& f : functions_) {
            out->addRow();
            out->putText(f.name);
            out->putText(f.description);
            out->putText(f.group);
        }
        return CB_ERR_OK;
    }
    CellbaseFunctionCallback callback = nullptr;
    {
        cell::ReadGuard g(funcMutex_);
        const auto it = std::find_if(functions_.begin(), functions_.end(),
                                     [&](const CellbaseFunction& f) { return equalsIgnoreCase(f.name, name); });
        if (it == functions_.end()) return CB_ERR_FUNC_NOT_FOUND;
        // The argument count is checked before rights, so a caller with too few arguments and
        // missing rights gets CB_ERR_FUNC_PARAMS.
        if (argc < it->minArgs) return CB_ERR_FUNC_PARAMS;
        // All required bits must be present: rights 0x6 needs both 0x2 and 0x4 in the caller's
        // mask, and 0 always passes.
        if ((it->rights & rights) != it->rights) return CB_ERR_FUNC_ACCESS;
        // The callback is copied out so the registry lock ends before it runs.
        callback = it->callback;
    }
    // out is cleared before the call, so a failing check leaves out as it was, while a call starts
    // with an empty result.
    out.reset();
    // A registered null callback is reported as not found.
    if (!callback) return CB_ERR_FUNC_NOT_FOUND;
    const int code = callback(out, argc, argv, session);
    if (code != CB_ERR_OK) out.reset();
    return code;
}

// ---- Triggers ----

bool CellbaseDatabase::registerTrigger(std::string_view sourceUnit, std::string_view sourceVariable,
                                       std::string_view targetUnit, std::string_view targetVariable,
                                       CellbaseReferenceFunction function) {
    CellbaseTrigger t{std::string(sourceUnit),     std::string(sourceVariable), std::string(targetUnit),
                      std::string(targetVariable), std::move(function),         false};
    cell::WriteGuard g(structMutex_);
    CellbaseUnit* source = findUnitLocked(sourceUnit, 0);
    // A trigger whose source is not yet created waits for resolvePending.
    t.resolved = source != nullptr;
    // Inserted at the front, so fireTriggers visits the newest trigger first.
    triggers_.insert(triggers_.begin(), std::move(t));
    if (source) {
        // Raising the target above its source and re-sorting keeps the source ahead of it in
        // units_.
        if (CellbaseUnit* target = findUnitLocked(targetUnit, 0)) raiseLevel(target, source->level(), source, 0);
        sortUnits();
    }
    return true;
}

void CellbaseDatabase::raiseLevel(CellbaseUnit* unit, int from, const CellbaseUnit* origin, int depth) {
    // A cycle back to the origin ends the walk; the depth bound ends cycles
    // that do not pass the origin, which would otherwise raise levels for ever.
    if (!unit || unit == origin || depth > static_cast<int>(triggers_.size())) return;
    // Levels only rise. For example, a source at level 0 lifts a level-0 target to 1, and that
    // target's own targets to at least 2, while a unit already above `from` stops the walk.
    if (from < unit->level()) return;
    unit->setLevel(from + 1);
    for (const CellbaseTrigger& t : triggers_) {
        if (equalsIgnoreCase(t.sourceUnit, unit->name())) {
            // Each trigger whose source is this unit passes the new level on to its target.
            raiseLevel(findUnitLocked(t.targetUnit, 0), unit->level(), origin, depth + 1);
        }
    }
}

void CellbaseDatabase::sortUnits() {
    std::stable_sort(units_.begin(), units_.end(),
                     [](const auto& a, const auto& b) { return a->level() < b->level(); });
}

void CellbaseDatabase::resolvePending(std::string_view unit) {
    cell::WriteGuard g(structMutex_);
    CellbaseUnit* source = findUnitLocked(unit, 0);
    if (!source) return;
    bool any = false;
    for (CellbaseTrigger& t : triggers_) {
        // Only unresolved triggers of this source are raised; resolved ones were raised when
        // registered.
        if (!t.resolved && equalsIgnoreCase(t.sourceUnit, unit)) {
            raiseLevel(findUnitLocked(t.targetUnit, 0), source->level(), source, 0);
            t.resolved = true;
            any = true;
        }
    }
    if (any) sortUnits();
}

void CellbaseDatabase::fireTriggers(std::string_view unit, std::string_view variable, CellbaseValueType type,
                                    const cellbase_value* oldValue, const cellbase_value* newValue) {
    cell::ReadGuard g(structMutex_);
    for (const CellbaseTrigger& t : triggers_) {
        if (!equalsIgnoreCase(t.sourceUnit, unit) || !equalsIgnoreCase(t.sourceVariable, variable)) continue;
        // A trigger whose target unit no longer exists is skipped.
        if (CellbaseUnit* target = findUnitLocked(t.targetUnit, 0)) {
            target->processReferences(t.targetVariable, type, oldValue, newValue, t.function);
        }
    }
}

// ---- Meta queries ----

int CellbaseDatabase::showTableList(std::unique_ptr<cellbase_result>& out) {
    out = newResult(4);
    out->addColumn("Name", CellbaseValueType::STRING, 0);
    out->addColumn("Type", CellbaseValueType::INT, 0);
    out->addColumn("Dataset", CellbaseValueType::STRING, 0);
    out->addColumn("ReadOnly", CellbaseValueType::INT, 0);
    cell::ReadGuard g(structMutex_);
    for (const auto& u : units_) {
        out->addRow();
        out->putText(u->name());
        out->putInt(static_cast<uint32_t>(u->kind()));
        out->putText(u->dataset());
        // ReadOnly reports only bit 0 of the unit flags.
        out->putInt(u->flags() & 1);
    }
    return CB_ERR_OK;
}

int CellbaseDatabase::showListColumns(std::string_view name, std::unique_ptr<cellbase_result>& out) {
    cell::ReadGuard g(structMutex_);
    // Lists are searched first, so if a list and a table share a name, the list's columns are
    // shown.
    if (auto* list = static_cast<CellbaseList*>(findUnitLocked(name, CB_UNIT_LIST))) {
        out = newResult(4);
        out->addColumn("Name", CellbaseValueType::STRING, 0);
        out->addColumn("Type", CellbaseValueType::INT, 0);
        out->addColumn("Size", CellbaseValueType::INT64, 0);
        out->addColumn("Flags", CellbaseValueType::INT, 0);
        cell::ReadGuard u(list->mutex());
        for (const CellbaseListColumn& c : list->columns()) {
            out->addRow();
            out->putText(c.name);
            out->putInt(static_cast<uint32_t>(c.type));
            // Lists report each column's string limit as an INT64 Size.
            out->putInt64(c.stringLimit);
            out->putInt(c.flags);
        }
        return CB_ERR_OK;
    }
    if (auto* table = static_cast<CellbaseTable*>(findUnitLocked(name, CB_UNIT_TABLE))) {
        out = newResult(4);
        out->addColumn("Name", CellbaseValueType::STRING, 0);
        out->addColumn("Type", CellbaseValueType::INT, 0);
        out->addColumn("Size", CellbaseValueType::INT, 0);
        out->addColumn("Flags", CellbaseValueType::INT, 0);
        cell::ReadGuard u(table->mutex());
        for (const CellbaseVariable& v : table->variables()) {
            out->addRow();
            out->putText(v.name);
            out->putInt(static_cast<uint32_t>(v.type));
            // Table variables always report Size 0, even when a string limit is set.
            out->putInt(0);
            out->putInt(v.flags);
        }
        return CB_ERR_OK;
    }
    return CB_ERR_TABLE_NOT_FOUND;
}

int CellbaseDatabase::showListProviders(std::string_view name, std::unique_ptr<cellbase_result>& out) {
    cell::ReadGuard g(structMutex_);
    auto* list = static_cast<CellbaseList*>(findUnitLocked(name, CB_UNIT_LIST));
    if (!list) return CB_ERR_TABLE_NOT_FOUND;
    out = newResult(4);
    out->addColumn("ID", CellbaseValueType::INT, 0);
    // The list's provider lock is taken inside structMutex_, after the list was found.
    cell::ReadGuard p(list->providerMutex_);
    for (const auto& provider : list->providers_) {
        out->addRow();
        out->putInt(static_cast<uint32_t>(provider->number));
    }
    return CB_ERR_OK;
}

}  // namespace vantrel::cellbase
