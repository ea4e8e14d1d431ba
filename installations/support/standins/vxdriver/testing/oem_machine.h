/*
 * Holds an INF folder and HKLM keys in memory for the OEM file helpers. Files are a set of full
 * paths, and keys map full key paths to their named values. Copies are numbered by a counter that
 * only a successful copy advances. Every deletion attempt is appended to deleted, whether or not
 * the file existed.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/standins/vxdriver/oem_files.h"

namespace vantrel::vxdriver::testing {

// An INF folder and HKLM held in memory. Files are full paths; copies get
// the names oem1.inf, oem2.inf, ... in order.
class StandInOemMachine final : public OemMachine {
public:
    std::string infFolder() override { return folder; }
    int32_t copyOemInf(const std::string& infPath, std::string& destination) override {
        // A source not in files gets 0x80070002, and the counter does not advance.
        if (!files.count(infPath)) return static_cast<int32_t>(0x80070002);
        destination = folder + "\\oem" + std::to_string(++copies) + ".inf";
        files.insert(destination);
        return 0;
    }
    std::optional<Value> readValue(const std::string& key, const std::string& name) override {
        const auto k = keys.find(key);
        if (k == keys.end()) return std::nullopt;
        const auto v = k->second.find(name);
        if (v == k->second.end()) return std::nullopt;
        return v->second;
    }
    bool keyExists(const std::string& key) override { return keys.count(key) != 0; }
    bool writeValue(const std::string& key, const std::string& name, const std::string& text) override {
        const std::size_t slash = key.rfind('\\');
        // The parent is the text before the last '\'. Only it must exist; the key itself is
        // created if missing.
        if (slash == std::string::npos || !keys.count(key.substr(0, slash))) return false;
        // Always stored as kString, overwriting any value of the same name.
        keys[key][name] = Value{kString, text};
        return true;
    }
    bool setValue(const std::string& key, const std::string& name, const Value& value) override {
        const auto k = keys.find(key);
        // A key listed in readOnlyKeys exists but refuses every value.
        if (k == keys.end() || readOnlyKeys.count(key)) return false;
        k->second[name] = value;
        return true;
    }
    std::vector<std::string> subkeys(const std::string& key) override {
        std::vector<std::string> out;
        for (const auto& [name, values] : keys) {
            // Only direct children count: for key "A", "A\x" yields "x", while "A\x\y" and "AB"
            // are skipped.
            if (name.size() > key.size() + 1 && name.compare(0, key.size() + 1, key + "\\") == 0 &&
                name.find('\\', key.size() + 1) == std::string::npos) {
                out.push_back(name.substr(key.size() + 1));
            }
        }
        return out;
    }
    bool deleteKey(const std::string& key) override {
        // A key with children is refused, so deleting a tree must start from its deepest keys. An
        // absent key returns false.
        if (!subkeys(key).empty()) return false;
        return keys.erase(key) != 0;
    }
    bool deleteFile(const std::string& path) override {
        // Recorded before the erase, so deletion of a missing file is logged too and returns
        // false.
        deleted.push_back(path);
        return files.erase(path) != 0;
    }

    std::string folder = "C:\\Windows\\INF";
    std::set<std::string> files;
    std::map<std::string, std::map<std::string, Value>> keys;
    std::set<std::string> readOnlyKeys;  // open, but their values cannot be set
    std::vector<std::string> deleted;
    int copies = 0;
};

}  // namespace vantrel::vxdriver::testing
