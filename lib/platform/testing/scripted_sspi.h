#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sspi.h"

namespace vantrel::platform::testing {

// Test stand-in of SSPI: answers from a script and records the calls.
// Shared state lives in Script, so the test keeps it while the client owns
// the provider.
class ScriptedSspi : public SspiProvider {
public:
    struct Answer {
        SecStatus status = kSecEOk;
        std::string token;  // output token bytes
    };
    struct Call {
        std::string targetName;
        uint32_t contextReq = 0;
        bool hadContext = false;
        bool hadInput = false;
        std::string input;
    };
    struct Script {
        std::set<std::string> missing;          // entry points the library lacks
        std::set<std::string> failingPackages;  // package queries that fail
        uint32_t maxToken = 2888;
        SecStatus acquireStatus = kSecEOk;
        SecStatus completeStatus = kSecEOk;
        std::deque<Answer> answers;  // one per InitializeSecurityContextA
        std::vector<Call> calls;
        std::vector<std::string> queried;  // packages, in order
        std::size_t outputSize = 0;        // size of the last output buffer
        int acquired = 0, freedCredentials = 0, deletedContexts = 0, completed = 0;
    };

    explicit ScriptedSspi(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    bool hasEntryPoint(const std::string& name) const override;
    SecStatus querySecurityPackageInfo(const std::string& package, uint32_t& maxToken) override;
    SecStatus acquireCredentialsHandle(const std::string& package, uint32_t credentialUse,
                                       SspiHandle& credentials) override;
    SecStatus initializeSecurityContext(const SspiHandle& credentials, const SspiHandle* context,
                                        const std::string& targetName, uint32_t contextReq, const std::string* input,
                                        SspiHandle& newContext, std::span<uint8_t> output, uint32_t& outputLength,
                                        uint32_t& attributes) override;
    SecStatus completeAuthToken(const SspiHandle& context, std::span<uint8_t> token) override;
    SecStatus deleteSecurityContext(const SspiHandle& context) override;
    SecStatus freeCredentialsHandle(const SspiHandle& credentials) override;
    std::string statusMessage(SecStatus status) override;

private:
    std::shared_ptr<Script> script_;
};

// Loads a ScriptedSspi over `script`, or fails like a missing library.
class ScriptedSspiLoader : public SspiLoader {
public:
    explicit ScriptedSspiLoader(std::shared_ptr<ScriptedSspi::Script> script, bool libraryPresent = true)
        : script_(std::move(script)), present_(libraryPresent) {}
    std::unique_ptr<SspiProvider> load(const std::string& library, std::string& error) override;

private:
    std::shared_ptr<ScriptedSspi::Script> script_;
    bool present_;
};

}  // namespace vantrel::platform::testing
