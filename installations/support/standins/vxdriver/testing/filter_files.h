#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/standins/vxdriver/lower_filter.h"

namespace vantrel::vxdriver::testing {

// INF files with their classes and a current folder, in memory; every
// change of the folder is recorded.
class StandInFilterFiles final : public FilterFiles {
public:
    bool exists(const std::string& path) override { return classes.count(path) != 0; }
    std::optional<std::pair<std::string, std::string>> infClass(const std::string& infPath) override {
        const auto it = classes.find(infPath);
        if (it == classes.end() || it->second.first.empty()) return std::nullopt;
        return it->second;
    }
    std::string currentFolder() override { return folder; }
    bool setCurrentFolder(const std::string& f) override {
        folders.push_back(f);
        folder = f;
        return true;
    }

    // path -> (class GUID text, class name); an empty GUID: unreadable class.
    std::map<std::string, std::pair<std::string, std::string>> classes;
    std::string folder = "C:\\Windows\\system32\\";
    std::vector<std::string> folders;
};

}  // namespace vantrel::vxdriver::testing
