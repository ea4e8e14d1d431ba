#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cellbase/conditions.h"
#include "cellbase/result.h"
#include "cellbase/value.h"
#include "utils/mutex.h"
#include "utils/vstream.h"

namespace vantrel::cellbase {

class CellbaseDatabase;

enum CellbaseUnitKind : int { CB_UNIT_TABLE = 1, CB_UNIT_LIST = 2 };

// Variable and column flags.
inline constexpr uint32_t CB_FLAG_USER = 0x01;          // kept, not used by the database
inline constexpr uint32_t CB_FLAG_KEY = 0x02;           // key columns are unique together (lists)
inline constexpr uint32_t CB_FLAG_NOT_SAVED = 0x04;     // left out of the XML save
inline constexpr uint32_t CB_FLAG_NO_CHANGE = 0x08;     // no timestamp step, no change callback
inline constexpr uint32_t CB_FLAG_TRIGGER = 0x10;       // changes fire the unit's triggers
inline constexpr uint32_t CB_FLAG_AUTO_NUMBER = 0x20;   // lists: new rows take the next number
inline constexpr uint32_t CB_FLAG_STRING_LIMIT = 0x40;  // STRING size limit applies

// Creation tags of units, variables, columns and functions.
enum CellbaseTagId : int {
    CB_TAG_VALUE = 1,              // text: initial (table) or default (list) value
    CB_TAG_CELL_CALLBACK = 2,      // CellbaseCellCallback
    CB_TAG_BOUND_VALUE = 3,        // CellbaseBoundValue (tables only)
    CB_TAG_TRIGGER = 5,            // CellbaseTriggerSource
    CB_TAG_TRIGGER_ALT = 6,        // the same as 5
    CB_TAG_UNIT_CALLBACK = 10,     // CellbaseUnitCallback
    CB_TAG_ROW_LIMIT = 11,         // number (lists)
    CB_TAG_RIGHTS = 12,            // CellbaseRights
    CB_TAG_ROW_CALLBACK = 13,      // CellbaseRowCallback
    CB_TAG_FUNC_MIN_ARGS = 20,     // number
    CB_TAG_FUNC_DESCRIPTION = 21,  // text
    CB_TAG_FUNC_GROUP = 22,        // text
    CB_TAG_FLAG_KEY = 60,
    CB_TAG_FLAG_USER = 61,
    CB_TAG_FLAG_NOT_SAVED = 62,
    CB_TAG_FLAG_NO_CHANGE = 63,
    CB_TAG_FLAG_TRIGGER = 64,
    CB_TAG_FLAG_AUTO_NUMBER = 65,  // lists only
    CB_TAG_STRING_LIMIT = 66,      // tables: number (the limit); lists: no value
};

// Called with the unit's name after every change of the unit.
using CellbaseUnitCallback = std::function<void(const std::string& unit)>;
// Called with (unit, cells before or null, cells after or null, cell count)
// for every changed row (lists) or once per modify (tables).
using CellbaseRowCallback = std::function<void(const std::string& unit, const cellbase_value* before,
                                               const cellbase_value* after, std::size_t count)>;
// Called with (unit, variable or column, type, old cell or null, new cell or
// null, 1 for a change / 0 for a read) so that it can watch or refresh the cell.
using CellbaseCellCallback =
    std::function<void(const std::string& unit, const std::string& name, CellbaseValueType type,
                       const cellbase_value* oldValue, cellbase_value* newValue, int change)>;
// (old value, new value or null, target cell, restart) -> whether the target
// changed. Setting `restart` makes a list walk start again at its first row.
using CellbaseReferenceFunction = std::function<bool(const cellbase_value* oldValue, const cellbase_value* newValue,
                                                     cellbase_value& target, bool& restart)>;
// Outside storage a table variable answers with: a text for STRING, 32 bits
// for INT and IPADDR, 64 for INT64, 16 for PORT.
using CellbaseBoundValue =
    std::variant<std::monostate, const std::string*, const uint32_t*, const uint64_t*, const uint16_t*>;

struct CellbaseRights {
    uint32_t read = 0xFFFFFFFF;
    uint32_t write = 0xFFFFFFFF;
};

// Source of a trigger (tag 5 or 6): a change of that unit's variable flows
// into the variable being created.
struct CellbaseTriggerSource {
    std::string unit;
    std::string variable;
    CellbaseReferenceFunction function;
};

using CellbaseTagValue =
    std::variant<std::monostate, int64_t, std::string, CellbaseRights, CellbaseUnitCallback, CellbaseRowCallback,
                 CellbaseCellCallback, CellbaseBoundValue, CellbaseTriggerSource>;

struct CellbaseTag {
    int tag;
    CellbaseTagValue value{};
};

// Asked once per unit with (unit, "", VOID, null) and once per variable or
// cell; false leaves it out of the save.
using CellbaseSaveFilter = std::function<bool(const std::string& unit, const std::string& name, CellbaseValueType type,
                                              const cellbase_value* value)>;

// A table or a list. Data operations take the unit's own re-entrant
// reader/writer lock; the database's lock points come first.
class CellbaseUnit {
public:
    CellbaseUnit(CellbaseDatabase* db, std::string name, CellbaseUnitKind kind, std::string_view dataset);
    virtual ~CellbaseUnit() = default;
    CellbaseUnit(const CellbaseUnit&) = delete;
    CellbaseUnit& operator=(const CellbaseUnit&) = delete;

    const std::string& name() const { return name_; }
    CellbaseUnitKind kind() const { return kind_; }
    const std::string& dataset() const { return dataset_; }
    uint32_t flags() const { return flags_; }
    const CellbaseRights& rights() const { return rights_; }
    uint32_t timestamp() const;
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    cell::VRepRwMutex& mutex() { return mutex_; }

    // Fills `result` (columns first, then rows). `columns` null: every
    // column. `limit` kNoLimit (any negative) for none, 0 for no rows.
    virtual int search(cellbase_result& result, const CellbaseConditionNode* tree, const CellbaseColumnNames* columns,
                       const CellbaseOptions& options, int64_t limit, uint64_t offset,
                       const CellbaseSortSpec* sort) = 0;
    // search with a one-node AND tree of the chain.
    int searchSimple(cellbase_result& result, const CellbaseConditions& conditions, const CellbaseColumnNames* columns,
                     const CellbaseOptions& options, int64_t limit, uint64_t offset, const CellbaseSortSpec* sort);
    virtual int modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
                       const CellbaseOptions& options) = 0;
    virtual int add(const CellbaseAssignments& assignments, const CellbaseOptions& options) = 0;
    virtual int remove(const CellbaseConditions& conditions, const CellbaseOptions& options) = 0;
    virtual void saveToXmlStream(utils::VStream& stream, const CellbaseSaveFilter& filter) = 0;
    // Tables: variable count. Lists: rows (null tree) or rows matching the tree.
    virtual uint64_t getItemCount(const CellbaseConditionNode* tree) = 0;
    uint64_t countItems(const CellbaseConditions* conditions);
    virtual void clearAllData() = 0;
    // Carries a change of a trigger's source into this unit's `name` cells.
    virtual void processReferences(const std::string& name, CellbaseValueType type, const cellbase_value* oldValue,
                                   const cellbase_value* newValue, const CellbaseReferenceFunction& function) = 0;

protected:
    friend class CellbaseDatabase;

    // Applies a unit creation tag; false for a tag the unit does not know.
    virtual bool applyUnitTag(const CellbaseTag& tag);
    void changed();  // timestamp step and change callback

    CellbaseDatabase* db_;
    std::string name_;
    CellbaseUnitKind kind_;
    std::string dataset_;  // at most 31 characters
    uint32_t flags_ = 0;   // bit 0: read only (no operation sets it)
    CellbaseRights rights_;
    CellbaseUnitCallback changeCallback_;
    CellbaseRowCallback rowCallback_;
    std::atomic<uint32_t> timestamp_{1};
    // Guards the unit's variables, rows and cells; taken after the database's
    // lock points, before a trigger target's lock.
    cell::VRepRwMutex mutex_;
    int level_ = 1;  // trigger level; changed under the database's structure lock point
};

struct CellbaseVariable {
    std::string name;
    CellbaseValueType type = CellbaseValueType::VOID;
    uint32_t flags = 0;
    CellbaseCellCallback callback;
    cellbase_value value;
    CellbaseBoundValue bound;
    uint32_t stringLimit = 0;
};

class CellbaseTable final : public CellbaseUnit {
public:
    CellbaseTable(CellbaseDatabase* db, std::string name, std::string_view dataset)
        : CellbaseUnit(db, std::move(name), CB_UNIT_TABLE, dataset) {}

    int search(cellbase_result& result, const CellbaseConditionNode* tree, const CellbaseColumnNames* columns,
               const CellbaseOptions& options, int64_t limit, uint64_t offset, const CellbaseSortSpec* sort) override;
    int modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
               const CellbaseOptions& options) override;
    int add(const CellbaseAssignments&, const CellbaseOptions&) override;
    int remove(const CellbaseConditions&, const CellbaseOptions&) override;
    void saveToXmlStream(utils::VStream& stream, const CellbaseSaveFilter& filter) override;
    uint64_t getItemCount(const CellbaseConditionNode* tree) override;
    void clearAllData() override {}
    void processReferences(const std::string& name, CellbaseValueType type, const cellbase_value* oldValue,
                           const cellbase_value* newValue, const CellbaseReferenceFunction& function) override;

    // Variables in creation order; guarded by mutex_.
    const std::list<CellbaseVariable>& variables() const { return variables_; }

private:
    friend class CellbaseDatabase;
    std::list<CellbaseVariable> variables_;
};

struct CellbaseListColumn {
    std::string name;
    CellbaseValueType type = CellbaseValueType::VOID;
    uint32_t flags = 0;
    CellbaseCellCallback callback;
    uint32_t columnWord = 0;  // creation argument, kept
    uint32_t stringLimit = 0;
    cellbase_value defaultValue;
};

// An outside source of list rows, asked after the list's own rows.
class CellbaseDataProvider {
public:
    virtual ~CellbaseDataProvider() = default;
    virtual int add(const CellbaseAssignments& assignments, const CellbaseOptions& options) = 0;
    virtual int remove(const CellbaseConditions& conditions, const CellbaseOptions& options) = 0;
    virtual int modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
                       const CellbaseOptions& options) = 0;
    // `offset` in/out: what is left of it after the provider's rows.
    virtual int search(cellbase_result& result, const CellbaseConditionNode* tree, const CellbaseOptions& options,
                       uint64_t& offset, int64_t limit, const CellbaseSortSpec* sort, bool& unsorted,
                       bool& appliedOffset) = 0;

    int32_t number = 0;
    // Optional selector: the provider serves only rows whose `selectorColumn`
    // holds `selectorValue` (each at most 127 characters).
    std::string selectorColumn;
    std::string selectorValue;
};

struct CellbaseListRow {
    uint32_t ref = 0;                   // reference word, handed to result rows as CB_ROW_REF
    std::vector<cellbase_value> cells;  // one per column
};

class CellbaseList final : public CellbaseUnit {
public:
    CellbaseList(CellbaseDatabase* db, std::string name, std::string_view dataset, int64_t parameter)
        : CellbaseUnit(db, std::move(name), CB_UNIT_LIST, dataset), parameter_(parameter) {}
    ~CellbaseList() override;

    int search(cellbase_result& result, const CellbaseConditionNode* tree, const CellbaseColumnNames* columns,
               const CellbaseOptions& options, int64_t limit, uint64_t offset, const CellbaseSortSpec* sort) override;
    int modify(const CellbaseConditions& conditions, const CellbaseAssignments& assignments,
               const CellbaseOptions& options) override;
    int add(const CellbaseAssignments& assignments, const CellbaseOptions& options) override;
    // Adds one row of the list's own (no provider).
    int addLocal(const CellbaseAssignments& assignments, const CellbaseOptions& options);
    int remove(const CellbaseConditions& conditions, const CellbaseOptions& options) override;
    void saveToXmlStream(utils::VStream& stream, const CellbaseSaveFilter& filter) override;
    uint64_t getItemCount(const CellbaseConditionNode* tree) override;
    void clearAllData() override;
    void processReferences(const std::string& name, CellbaseValueType type, const cellbase_value* oldValue,
                           const cellbase_value* newValue, const CellbaseReferenceFunction& function) override;

    // Flat chain against a row: mode 0 AND, 1 OR. Conditions naming no
    // column are skipped; when none names a column the answer is false.
    bool matchColumns(const CellbaseConditions* conditions, const CellbaseListRow& row, int mode) const;
    bool checkColumns(const CellbaseConditionNode* node, const CellbaseListRow& row) const;

    // Attaches an outside row source; the list owns it from then on.
    void addProvider(std::unique_ptr<CellbaseDataProvider> provider);

    const std::vector<CellbaseListColumn>& columns() const { return columns_; }
    uint64_t rowCount() const { return rowCount_; }
    int64_t parameter() const { return parameter_; }

private:
    friend class CellbaseDatabase;
    using RowIter = std::list<CellbaseListRow>::iterator;

    bool applyUnitTag(const CellbaseTag& tag) override;
    // search with a sort order over the list's own rows only.
    int sortedSearch(cellbase_result& result, const CellbaseConditionNode* tree, const std::vector<std::size_t>& chosen,
                     int64_t limit, uint64_t offset, const CellbaseSortSpec& sort);
    int columnIndex(std::string_view name) const;  // -1 when none
    bool hasKeys() const;
    // The row's key columns in a form where equal keys give equal texts.
    std::string keyOf(const std::vector<cellbase_value>& cells) const;
    // Applies the assignments to `cells`; `assigned` marks the columns set.
    int applyAssignments(const CellbaseAssignments& assignments, std::vector<cellbase_value>& cells,
                         const std::vector<cellbase_value>* oldCells, bool adding, std::vector<bool>& assigned);
    int checkStringLimits(const std::vector<cellbase_value>& cells) const;
    void raiseCounter(uint64_t value);
    // Providers whose number and selector fit the request.
    bool providerMatches(const CellbaseDataProvider& p, const CellbaseOption* providerId,
                         const CellbaseConditionNode* tree) const;

    int64_t parameter_;
    std::vector<CellbaseListColumn> columns_;
    uint64_t rowLimit_ = 0;  // 0: none
    uint64_t rowCount_ = 0;
    std::list<CellbaseListRow> rows_;  // in row order; guarded by mutex_
    // Key index, when the list has keys: open addressing with linear probing
    // over (hash of the key text, row) in one flat array, so a bulk insert
    // allocates no node per row and a growth step reads the array in order.
    struct KeySlot {
        uint64_t hash = 0;
        CellbaseListRow* row = nullptr;  // null: free
    };
    // Past a few megabytes every probe lands on another page: backed by huge
    // pages where the system offers them, so that a probe costs one cache
    // miss and no page walk.
    template <typename T>
    struct LargeArrayAllocator {
        using value_type = T;
        LargeArrayAllocator() = default;
        template <typename U>
        LargeArrayAllocator(const LargeArrayAllocator<U>&) {}
        T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) { deallocateLarge(p, n * sizeof(T)); }
        bool operator==(const LargeArrayAllocator&) const { return true; }
    };
    static void* allocateLarge(std::size_t bytes);
    static void deallocateLarge(void* p, std::size_t bytes);
    std::vector<KeySlot, LargeArrayAllocator<KeySlot>> keySlots_;  // a power of two long, or empty
    std::size_t keyCount_ = 0;
    static uint64_t keyHash(const std::string& key);
    // The slot holding `key`, else the free slot where it would go; the array must not be empty.
    std::size_t keySlot(const std::string& key, uint64_t hash) const;
    const CellbaseListRow* keyFind(const std::string& key) const;
    // Room for `count` keys: grows the array (never shrinks it).
    void keyReserve(std::size_t count);
    void keyEraseRow(uint64_t hash, const CellbaseListRow* row);
    void keyErase(std::size_t slot);
    void keyClear();
    uint32_t nextRef_ = 1;
    std::atomic<uint64_t> counter_{0};  // auto-number
    // Guards providers_; never held together with mutex_.
    cell::VRepRwMutex providerMutex_;
    std::vector<std::unique_ptr<CellbaseDataProvider>> providers_;
};

}  // namespace vantrel::cellbase
