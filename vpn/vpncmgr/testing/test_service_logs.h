#pragma once

// Test helper: a program's "debug" and "error" logs in a temporary folder,
// read back as text. For tests only.

#include <fstream>
#include <iterator>
#include <string>

#include "log/log_man.h"
#include "utils/clock.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpncmgr::testing {

class TestServiceLogs {
public:
    // `clock` (outliving the logs) times the rations' windows; null: the
    // steady clock.
    explicit TestServiceLogs(const utils::Clock* clock = nullptr) : manager_("", options(clock)) {}
    ~TestServiceLogs() { close(); }

    bool open() {
        open_ = openLogs(folder_.path() + "/", manager_);
        return open_;
    }
    // Closes the logs once, so that every line written is in the files.
    void close() {
        if (open_) closeLogs(manager_);
        open_ = false;
    }
    std::string path(const char* name) const { return folder_.path() + "/" + name; }
    // The whole file `name`; closes the logs first.
    std::string read(const char* name) {
        close();
        std::ifstream in(path(name));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    static log::LogManOptions options(const utils::Clock* clock) {
        log::LogManOptions options;
        options.clock = clock;
        return options;
    }

    utils::testing::TempFolder folder_;
    log::LogMan manager_;
    bool open_ = false;
};

}  // namespace vantrel::vpncmgr::testing
