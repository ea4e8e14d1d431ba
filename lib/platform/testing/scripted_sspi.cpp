/*
 * Replays a shared Script in place of the SSPI calls: each provider method records what it was
 * given into the Script and returns the status or token the test put there. The loader and every
 * provider it makes hold the same Script through shared_ptr, so the test can read calls, counters
 * and queried packages after the client has taken ownership of the provider. Answers are used
 * front first, one per initializeSecurityContext call.
 */
#include "platform/testing/scripted_sspi.h"

#include <algorithm>
#include <cstring>

namespace vantrel::platform::testing {

bool ScriptedSspi::hasEntryPoint(const std::string& name) const { return !script_->missing.contains(name); }

SecStatus ScriptedSspi::querySecurityPackageInfo(const std::string& package, uint32_t& maxToken) {
    script_->queried.push_back(package);
    if (script_->failingPackages.contains(package)) return kSecEInternalError;
    maxToken = script_->maxToken;
    return kSecEOk;
}

SecStatus ScriptedSspi::acquireCredentialsHandle(const std::string&, uint32_t, SspiHandle& credentials) {
    if (script_->acquireStatus != kSecEOk) return script_->acquireStatus;
    ++script_->acquired;
    credentials = {1, 1};
    return kSecEOk;
}

SecStatus ScriptedSspi::initializeSecurityContext(const SspiHandle&, const SspiHandle* context,
                                                  const std::string& targetName, uint32_t contextReq,
                                                  const std::string* input, SspiHandle& newContext,
                                                  std::span<uint8_t> output, uint32_t& outputLength,
                                                  uint32_t& attributes) {
    // The call is recorded before anything can fail, so even a call with no answer left shows up
    // in calls; a null input is recorded as an empty string with hadInput false.
    script_->calls.push_back({targetName, contextReq, context != nullptr, input != nullptr, input ? *input : ""});
    script_->outputSize = output.size();
    outputLength = 0;
    attributes = 0;
    // With no answers left the call fails with kSecEInternalError, the one status statusMessage
    // gives a specific text for.
    if (script_->answers.empty()) return kSecEInternalError;
    const Answer answer = script_->answers.front();
    script_->answers.pop_front();
    newContext = {2, 2};
    // The token is cut to fit the output buffer: a 5-byte token into a 3-byte span copies 3 bytes
    // and reports outputLength 3.
    const std::size_t n = std::min(answer.token.size(), output.size());
    std::memcpy(output.data(), answer.token.data(), n);
    outputLength = static_cast<uint32_t>(n);
    return answer.status;
}

SecStatus ScriptedSspi::completeAuthToken(const SspiHandle&, std::span<uint8_t>) {
    ++script_->completed;
    return script_->completeStatus;
}

SecStatus ScriptedSspi::deleteSecurityContext(const SspiHandle&) {
    ++script_->deletedContexts;
    return kSecEOk;
}

SecStatus ScriptedSspi::freeCredentialsHandle(const SspiHandle&) {
    ++script_->freedCredentials;
    return kSecEOk;
}

std::string ScriptedSspi::statusMessage(SecStatus status) {
    return status == kSecEInternalError ? "The Local Security Authority cannot be contacted" : "Unknown error";
}

std::unique_ptr<SspiProvider> ScriptedSspiLoader::load(const std::string& library, std::string& error) {
    // A loader built with libraryPresent false puts the library name into error and returns null,
    // leaving the script untouched.
    if (!present_) {
        error = library + ": cannot open shared object file";
        return nullptr;
    }
    return std::make_unique<ScriptedSspi>(script_);
}

}  // namespace vantrel::platform::testing
