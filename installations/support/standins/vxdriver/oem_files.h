#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::vxdriver {

// What the OEM file helpers use of the machine: its INF folder, the copy of
// a driver package into it, HKLM keys with their values, and file deletion.
// Linux has no INF folder: the only implementation is the tests' stand-in.
class OemMachine {
public:
    enum ValueType : uint32_t { kString = 1, kExpandString = 2, kDword = 4 };
    struct Value {
        uint32_t type = kString;
        std::string text;
    };
    virtual ~OemMachine() = default;
    // The system INF folder, without a trailing '\'.
    virtual std::string infFolder() = 0;
    // Copies the INF file into the INF folder under a name of the
    // machine's choosing; 0 with that copy's full path, or an HRESULT.
    virtual int32_t copyOemInf(const std::string& infPath, std::string& destination) = 0;
    virtual std::optional<Value> readValue(const std::string& key, const std::string& name) = 0;
    virtual bool keyExists(const std::string& key) = 0;
    // Creates the key (its parent must exist) and sets the value.
    virtual bool writeValue(const std::string& key, const std::string& name, const std::string& text) = 0;
    // Sets a value in a key that exists (a REG_DWORD's text holds its four
    // bytes, least significant first); false when the key cannot be opened
    // or the value cannot be set.
    virtual bool setValue(const std::string& key, const std::string& name, const Value& value) = 0;
    virtual std::vector<std::string> subkeys(const std::string& key) = 0;
    // Deletes a key without subkeys.
    virtual bool deleteKey(const std::string& key) = 0;
    virtual bool deleteFile(const std::string& path) = 0;
};

// Copies the INF and its companion ("...mp.inf") into the INF folder;
// `list` gets "first;second" (the first alone for a long path). 0 or the
// copy's HRESULT (the first copy stays when the companion's fails).
int32_t copyOemInfFiles(OemMachine& machine, const std::string& infPath, std::string& list);
// Keeps the list as "OemFiles" under the component's service key.
void recordOemFiles(OemMachine& machine, const std::string& componentId, const std::string& list);
// Deletes the recorded copies (and their ".pnf") that `keep` does not name;
// only files directly in the INF folder are ever deleted.
void deleteOemFiles(OemMachine& machine, const std::string& componentId, const std::string* keep);
// Deletes the record's key with everything below it.
void deleteOemRecord(OemMachine& machine, const std::string& componentId);

}  // namespace vantrel::vxdriver
