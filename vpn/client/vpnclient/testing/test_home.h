#pragma once

#include <stdlib.h>

#include <string>

#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::testing {

// A temporary HOME with its XDG_CONFIG_HOME and XDG_STATE_HOME, set for the
// process before the first settings or log access (Qt keeps the settings
// paths it found first; every test case runs in its own process).
class TestHome {
public:
    TestHome() {
        ::setenv("HOME", folder_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state().c_str(), 1);
    }
    const std::string& path() const { return folder_.path(); }
    std::string config() const { return folder_ / "config"; }
    std::string state() const { return folder_ / "state"; }

private:
    utils::testing::TempFolder folder_;
};

}  // namespace vantrel::vpnclient::testing
