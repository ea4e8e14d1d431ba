#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/link_resolver.h"

namespace vantrel::platform::testing {

// Records what each link was given. Safe from any thread.
class FakeLinkResolver final : public LinkResolver {
public:
    // `name` null: behaves as a machine without a resolver.
    explicit FakeLinkResolver(const char* name = "fake") : name_(name) {}

    const char* name() const override { return name_; }
    int apply(uint32_t ifIndex, const LinkDns& dns) override;
    int revert(uint32_t ifIndex) override;

    // The links' current configurations.
    std::map<uint32_t, LinkDns> links() const;
    int applyCount() const;

private:
    const char* const name_;
    mutable std::mutex mu_;  // guards links_ and applied_; leaf lock
    std::map<uint32_t, LinkDns> links_;
    int applied_ = 0;
};

}  // namespace vantrel::platform::testing
