/*
 * Tests the two validators on one table of strings, then runs the resolvconf resolver against a
 * shell script in a temporary folder that appends its arguments and input to a record file. Apply
 * and revert are checked by the exact text recorded, and the error paths by their return values:
 * an injected domain, index 0, a missing program and the resolver that takes nothing.
 */
#include "platform/link_resolver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/addresses.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

using testing::ip;

// Whole file as a string; empty if the file cannot be opened.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LinkResolverTest, OnlyPlainNamesAndDomainsArePassedOn) {
    struct Case {
        const char* text;
        bool interfaceName;
        bool domain;
    };
    // Each string goes through both validators; "sixteen-chars-xx" is too long for an interface
    // name but a valid domain, and "-a" and ".hidden" fail both for their first character.
    const Case cases[] = {
        {"vvnet0", true, true},
        {"corp.example", true, true},
        {"corp.example.", true, true},
        {"-a", false, false},
        {".hidden", false, false},
        {"", false, false},
        {"sixteen-chars-xx", false, true},
        {"a b", false, false},
        {"evil\nnameserver 1.2.3.4", false, false},
        {"x/y", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSafeInterfaceName(c.text), c.interfaceName);
        EXPECT_EQ(isValidSearchDomain(c.text), c.domain);
    }
    // 254 characters fail on the length cap alone, since the pattern would match them.
    EXPECT_FALSE(isValidSearchDomain(std::string(254, 'a')));
}

// The resolvconf program as a script that records what it was given.
TEST(LinkResolverTest, ResolvconfGetsTheLinkOnItsInputAndRemovesItAgain) {
    utils::testing::TempFolder folder;
    const std::string program = folder.path() + "/resolvconf";
    const std::string record = folder.path() + "/record";
    {
        std::ofstream script(program);
        // Each run appends an "args:" line, then whatever arrived on standard input, so the record
        // shows calls in order.
        script << "#!/bin/sh\necho \"args: $*\" >>'" << record << "'\ncat >>'" << record << "'\n";
    }
    // Without the execute bit posix_spawn cannot start the script.
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    const std::unique_ptr<LinkResolver> resolver = makeResolvconfLinkResolver(program);
    EXPECT_STREQ(resolver->name(), "resolvconf");

    // The expected record assumes interface index 1 is named lo.
    const uint32_t lo = 1;
    ASSERT_EQ(resolver->apply(lo, {{ip(10, 66, 0, 53), ip(10, 66, 0, 54)}, "corp.example"}), 0);
    ASSERT_EQ(resolver->revert(lo), 0);
    // Revert sends no input, so only its "args:" line appears.
    EXPECT_EQ(slurp(record),
              "args: -a lo\nnameserver 10.66.0.53\nnameserver 10.66.0.54\nsearch corp.example\n"
              "args: -d lo -f\n");

    // A domain that would add lines of its own never reaches the program.
    EXPECT_EQ(resolver->apply(lo, {{ip(10, 66, 0, 53)}, "x\nnameserver 6.6.6.6"}), EINVAL);
    // Index 0 has no name, so ENODEV comes back before any program runs.
    EXPECT_EQ(resolver->apply(0, {{ip(10, 66, 0, 53)}, ""}), ENODEV);
    const std::unique_ptr<LinkResolver> failing = makeResolvconfLinkResolver(folder.path() + "/missing");
    // Only a nonzero result is checked, since the error number comes from posix_spawn.
    EXPECT_NE(failing->apply(lo, {{ip(10, 66, 0, 53)}, ""}), 0);
    EXPECT_EQ(makeNoLinkResolver()->apply(lo, {}), ENOTSUP);
    EXPECT_EQ(makeNoLinkResolver()->name(), nullptr);
}

}  // namespace
}  // namespace vantrel::platform
