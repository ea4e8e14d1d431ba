#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/result.h"
#include "cellbase/unit.h"
#include "cellbase/value.h"
#include "utils/mutex.h"
#include "utils/vstream.h"

namespace vantrel::cellbase {

// The RPC server's per-client record; the database only passes it on.
struct CellbaseSession;

// A registered function: fills `out` (optional) and returns a status code.
// `argv` holds `argc` texts. A nonzero return discards any result left in `out`.
using CellbaseFunctionCallback = int (*)(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv,
                                         CellbaseSession* session);

struct CellbaseFunction {
    std::string name;  // matched ignoring case; not unique, the first wins
    CellbaseFunctionCallback callback = nullptr;
    uint32_t rights = 0;  // required bits; 0 always allowed
    int32_t minArgs = 0;
    std::string description;
    std::string group;
};

struct CellbaseTrigger {
    std::string sourceUnit;
    std::string sourceVariable;
    std::string targetUnit;
    std::string targetVariable;
    CellbaseReferenceFunction function;
    bool resolved = false;
};

// A lock point with a name that takes no lock: sound because units and
// functions are created before the RPC server starts and never dropped while
// it runs. Kept so that every structural change and lookup marks its place.
class CellbaseLockPoint final : public cell::VMutex {
public:
    explicit CellbaseLockPoint(const char* name) : name_(name) {}
    void lock() override {}
    bool tryLock() override { return true; }
    void unlock() override {}
    void readLock() override {}
    void writeLock() override {}
    bool tryReadLock() override { return true; }
    bool tryWriteLock() override { return true; }
    const char* name() const { return name_; }

private:
    const char* name_;
};

// The in-memory database of a process: units (tables, lists), registered
// functions, triggers, the scramble key and the password method.
class CellbaseDatabase {
public:
    CellbaseDatabase() = default;
    ~CellbaseDatabase();
    CellbaseDatabase(const CellbaseDatabase&) = delete;
    CellbaseDatabase& operator=(const CellbaseDatabase&) = delete;

    // Units. Names are not checked for duplicates; lookups find the first.
    // Results: 0, CB_ERR_WRONG_REQUEST (207) unknown tag / type 0 / trigger
    // onto itself, CB_ERR_TABLE_NOT_FOUND (201) no such unit, CB_ERR_SYSTEM
    // (102) a column added to a list that has rows.
    int createTable(std::string_view name, std::string_view dataset, std::span<const CellbaseTag> tags = {});
    int createTableVariable(std::string_view table, std::string_view variable, CellbaseValueType type,
                            std::span<const CellbaseTag> tags = {});
    void dropTable(std::string_view name);
    int createList(std::string_view name, std::string_view dataset, int64_t parameter,
                   std::span<const CellbaseTag> tags = {});
    int createListVariable(std::string_view list, std::string_view column, CellbaseValueType type, uint32_t columnWord,
                           uint32_t stringLimit, std::span<const CellbaseTag> tags = {});
    void dropList(std::string_view name);

    // Registers a function; tags 20 (minimum argument count), 21
    // (description), 22 (group); other tags are skipped.
    void createFunction(std::string_view name, CellbaseFunctionCallback callback, uint32_t rights,
                        std::span<const CellbaseTag> tags = {});
    // Checks name, argument count, then rights, and runs the callback without
    // any database lock held. "FuncList" (any case) answers the registry.
    // `rights` is the calling session's rights mask.
    int callFunction(std::string_view name, int argc, const char* const* argv, CellbaseSession* session,
                     uint32_t rights, std::unique_ptr<cellbase_result>& out);
    bool registerTrigger(std::string_view sourceUnit, std::string_view sourceVariable, std::string_view targetUnit,
                         std::string_view targetVariable, CellbaseReferenceFunction function);
    void fireTriggers(std::string_view unit, std::string_view variable, CellbaseValueType type,
                      const cellbase_value* oldValue, const cellbase_value* newValue);

    // The tables and lists of `dataset` as XML, CR LF line ends; returns 0.
    int saveToXmlStream(utils::VStream& stream, std::string_view dataset, const CellbaseSaveFilter& filter = {});

    // The 24 key bytes the secret-value encoder derived from the scramble text.
    void setScrambleKey(const std::array<uint8_t, 24>& key) { scrambleKey_ = key; }
    std::span<const uint8_t> scrambleKey() const { return scrambleKey_; }
    // Accepts exactly "DE3", "NUL", "SHA", "MD5", "XOR" or "D3S".
    bool setPasswordMethod(std::string_view method);
    const std::string& getPasswordMethod() const { return passwordMethod_; }
    // How PWD cells are converted; none installed: every PWD write fails with
    // CB_ERR_PASSWORD_FORMAT (206).
    void setSecretEncoder(SecretEncoder encoder) { secretEncoder_ = encoder; }
    SecretEncoder secretEncoder() const { return secretEncoder_; }

    uint32_t getTimestamp(std::string_view unit);
    uint32_t getDatasetTimestamp(std::string_view dataset);

    std::unique_ptr<cellbase_result> newResult(uint32_t flags) { return std::make_unique<cellbase_result>(flags); }
    void freeResult(std::unique_ptr<cellbase_result>& result) { result.reset(); }

    CellbaseUnit* findUnit(std::string_view name, CellbaseUnitKind kind);
    CellbaseUnit* findUnit(std::string_view name);
    CellbaseList* findList(std::string_view name);
    CellbaseTable* findTable(std::string_view name);
    std::unique_ptr<CellbaseUnit> cutUnit(std::string_view name, CellbaseUnitKind kind);
    std::unique_ptr<CellbaseUnit> cutTable(std::string_view name) { return cutUnit(name, CB_UNIT_TABLE); }
    std::unique_ptr<CellbaseUnit> cutList(std::string_view name) { return cutUnit(name, CB_UNIT_LIST); }

    // Meta queries: 0, or CB_ERR_TABLE_NOT_FOUND (201) for a missing unit.
    int showTableList(std::unique_ptr<cellbase_result>& out);
    int showListColumns(std::string_view name, std::unique_ptr<cellbase_result>& out);
    int showListProviders(std::string_view name, std::unique_ptr<cellbase_result>& out);

    // Rows of a list matching a tree (null: all); 0 or CB_ERR_TABLE_NOT_FOUND (201).
    int itemCount(uint64_t& count, std::string_view list, const CellbaseConditionNode* tree);

    // The named lock points, for statements that hold them.
    cell::VMutex& structMutex() { return structMutex_; }

private:
    CellbaseUnit* findUnitLocked(std::string_view name, int kind);  // kind 0: any
    void raiseLevel(CellbaseUnit* unit, int from, const CellbaseUnit* origin, int depth);
    void sortUnits();
    void removeTriggersOf(std::string_view unit);
    void resolvePending(std::string_view unit);

    std::array<uint8_t, 24> scrambleKey_{};
    // Units in ascending trigger level; guarded by structMutex_.
    std::vector<std::unique_ptr<CellbaseUnit>> units_;
    std::vector<CellbaseTrigger> triggers_;  // newest first; guarded by structMutex_
    bool destroyed_ = false;
    std::vector<CellbaseFunction> functions_;  // registration order; guarded by funcMutex_
    std::string passwordMethod_ = "D3S";
    SecretEncoder secretEncoder_ = nullptr;
    CellbaseLockPoint structMutex_{"structMutex"};  // taken before any unit's lock
    CellbaseLockPoint funcMutex_{"funcMutex"};
};

// The process-wide database (null when none). The RPC server's start-up
// creates it and sets it here; lookups are atomic.
CellbaseDatabase* cellbase_database();
void cellbase_set_database(CellbaseDatabase* db);
// Rows of a list of the process-wide database that match a tree (null: all)
// or a flat chain (null: all); 0, or CB_ERR_TABLE_NOT_FOUND (201) without
// such a list or database.
int cellbase_item_count_x64(uint64_t& count, std::string_view list, const CellbaseConditionNode* tree);
int cellbase_item_count(std::string_view list, const CellbaseConditions* conditions, uint32_t& count);
// createFunction on the process-wide database; false when there is none.
bool cellbase_create_function(std::string_view name, CellbaseFunctionCallback callback, uint32_t rights,
                              std::span<const CellbaseTag> tags = {});

}  // namespace vantrel::cellbase
