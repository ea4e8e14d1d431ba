/*
 * Implements an NTLM SASL client on the platform's SSPI provider, acting as the process's own
 * account. CommonClientWindows loads the provider and rejects it unless every listed entry point
 * exists, then sizes its output token buffer from the package info. It acquires outbound
 * credentials once and then runs one step per server message, keeping the security context between
 * steps. NtlmClientWindows forwards its SASL steps to that holder and makes sure credentials are
 * acquired before the first step.
 */
#include "auth/ntlm_client.h"

#include <cstdarg>
#include <cstdio>

#include "auth/base64.h"
#include "auth/exception.h"

namespace vantrel::auth {
namespace {

constexpr const char* kLibrary = "secur32.dll";
constexpr uint32_t kDefaultMaxToken = 12000;
// The order matters: maxTokenSizes_ is filled index by index from this list, and kNtlm picks
// "NTLM" at index 1.
constexpr const char* kPackages[] = {"Kerberos", "NTLM", "Negotiate"};
constexpr std::size_t kNtlm = 1;

struct EntryPoint {
    const char* name;
    const char* missing;
};
// The first missing entry in this order decides the message that is thrown.
constexpr EntryPoint kEntryPoints[] = {
    {"LsaLogonUser", "Unable to dlsym LsaLogonUser"},
    {"LsaConnectUntrusted", "Unable to dlsym LsaConnectUntrusted"},
    {"LsaLookupAuthenticationPackage", "Unable to dlsym LsaLookupAuthenticationPackage"},
    {"LsaCallAuthenticationPackage", "Unable to dlsym LsaCallAuthenticationPackage"},
    {"AcquireCredentialsHandleA", "Unable to dlsym AcquireCredentialsHandleA"},
    {"FreeCredentialsHandle", "Unable to dlsym FreeCredentialsHandle"},
    {"LsaFreeReturnBuffer", "Unable to dlsym LsaFreeReturnBuffer"},
    {"AcceptSecurityContext", "Unable to dlsym AcceptSecurityContext"},
    {"DeleteSecurityContext", "Unable to dlsym DeleteSecurityContext"},
    {"QueryContextAttributesA", "Unable to dlsym QueryContextAttributesA"},
    {"LsaDeregisterLogonProcess", "Unable to dlsym LsaDeregisterLogonProcess"},
    {"CompleteAuthToken", "Unable to dlsym CompleteAuthToken"},
    {"DecryptMessage", "Unable to dlsym DecryptMessage"},
    {"EncryptMessage", "Unable to dlsym EncryptMessage"},
    {"InitializeSecurityContextA", "Unable to dllsym InitializeSecurityContext"},
    {"FreeContextBuffer", "Unable to dllsym FreeContextBuffer"},
    {"QuerySecurityPackageInfoA", "Unable to dllsym QuerySecurityPackageInfoA"},
    {"QuerySecurityContextToken", "Unable to dllsym QuerySecurityContextToken"},
};

// Mutual authentication, replay and sequence detection, confidentiality,
// extended errors, stream, integrity. No delegation: the server gets no
// credentials it could use as this account elsewhere.
constexpr uint32_t kContextReq = platform::kIscReqMutualAuth | platform::kIscReqReplayDetect |
                                 platform::kIscReqSequenceDetect | platform::kIscReqConfidentiality |
                                 platform::kIscReqExtendedError | platform::kIscReqStream | platform::kIscReqIntegrity;

// Throws auth::Exception on failure, so a constructed client always holds a provider that has
// every listed entry point.
std::unique_ptr<platform::SspiProvider> loadProvider(platform::SspiLoader& loader) {
    std::string error;
    std::unique_ptr<platform::SspiProvider> provider = loader.load(kLibrary, error);
    if (!provider) throw Exception(std::string("Unable to dlopen ") + kLibrary);
    for (const EntryPoint& e : kEntryPoints)
        if (!provider->hasEntryPoint(e.name)) throw Exception(e.missing);
    return provider;
}

}  // namespace

CommonClientWindows::CommonClientWindows(const AuthParamClient& params, platform::SspiLoader& loader)
    : params_(params), provider_(loadProvider(loader)) {
    // A package whose size query fails gets kDefaultMaxToken instead.
    for (std::size_t i = 0; i < maxTokenSizes_.size(); ++i) {
        uint32_t size = 0;
        maxTokenSizes_[i] =
            provider_->querySecurityPackageInfo(kPackages[i], size) == platform::kSecEOk ? size : kDefaultMaxToken;
    }
    // Only the NTLM size is used, since this buffer receives every output token of step.
    tokenBuffer_.resize(maxTokenSizes_[kNtlm]);
}

CommonClientWindows::~CommonClientWindows() {
    // The flags keep the destructor from releasing handles the provider never filled.
    if (contextStarted_) provider_->deleteSecurityContext(context_);
    if (credentialsAcquired_) provider_->freeCredentialsHandle(credentials_);
}

void CommonClientWindows::log(int level, const char* format, ...) {
    if (!callback_) return;
    // vsnprintf cuts a longer message to 1023 characters; the callback then gets the finished line
    // through "%s", so a "%" inside it is not read as a directive.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    callback_->log(level, "%s", line);
}

void CommonClientWindows::logError(int level, const char* prefix, const char* message, platform::SecStatus status) {
    const std::string text = "(" + std::to_string(status) + ") " + provider_->statusMessage(status);
    log(level, "%s: %s. (0x%x) %s", prefix, message, static_cast<unsigned>(status), text.c_str());
}

bool CommonClientWindows::acquireCredentials(std::shared_ptr<CallbackClient> callback) {
    callback_ = std::move(callback);
    const platform::SecStatus status =
        provider_->acquireCredentialsHandle(packageName_, platform::kSecpkgCredOutbound, credentials_);
    if (status != platform::kSecEOk) {
        logError(1, packageName_, "unable to acquire outbound credentials", status);
        return false;
    }
    credentialsAcquired_ = true;
    return true;
}

bool CommonClientWindows::completeToken(uint32_t length) {
    const platform::SecStatus status = provider_->completeAuthToken(context_, {tokenBuffer_.data(), length});
    if (status != platform::kSecEOk) {
        logError(4, "Authentication", "CompleteAuthToken() failed", status);
        return false;
    }
    log(4, "%s", "CompleteAuthToken() succeeded.\n");
    return true;
}

int CommonClientWindows::step(std::string& text) {
    std::string input;
    // Before the first step there is no context, and the server's text is ignored. Afterwards, an
    // empty reply returns kStepContinue without calling the provider and leaves text unchanged.
    if (contextStarted_) {
        if (text.empty()) {
            log(4, "%s: Server sent empty response, continuing.\n", packageName_);
            return kStepContinue;
        }
        input = base64Decode(text);
    }
    // For example, service "ldap", host "dc1" and realm "EX" give "ldap/dc1@EX".
    std::string spn = params_.service + "/" + params_.serviceHost;
    if (!params_.serviceRealm.empty()) spn += "@" + params_.serviceRealm;
    log(4, "%s: service name %s", packageName_, spn.c_str());

    uint32_t length = 0;
    uint32_t attributes = 0;
    // The provider writes the resulting context into this copy; context_ takes it only on the
    // success and continue paths.
    platform::SspiHandle newContext = context_;
    const platform::SecStatus status = provider_->initializeSecurityContext(
        credentials_, contextStarted_ ? &context_ : nullptr, spn, kContextReq, contextStarted_ ? &input : nullptr,
        newContext, tokenBuffer_, length, attributes);
    // Clamped so the encoding below never reads past the buffer.
    if (length > tokenBuffer_.size()) length = static_cast<uint32_t>(tokenBuffer_.size());
    int result;
    switch (status) {
        case platform::kSecEOk: result = kStepDone; break;
        case platform::kSecIContinueNeeded: result = kStepContinue; break;
        case platform::kSecICompleteNeeded:
        case platform::kSecICompleteAndContinue:
            // CompleteAuthToken works on context_, so the new context must be stored before the
            // token is completed.
            context_ = newContext;
            if (!completeToken(length)) return kStepRefused;
            result = status == platform::kSecICompleteNeeded ? kStepDone : kStepContinue;
            break;
        case platform::kSecELogonDenied: return kStepRefused;
        default: logError(4, packageName_, "InitializeSecurityContext() failed", status); return kStepError;
    }
    // Reached only for done and continue results; the output token goes back to the caller
    // base64-encoded in text.
    context_ = newContext;
    contextStarted_ = true;
    text = base64Encode(std::string_view(reinterpret_cast<const char*>(tokenBuffer_.data()), length));
    return result;
}

NtlmClientWindows::NtlmClientWindows(const AuthParam& param) : NtlmClientWindows(param, platform::systemSspiLoader()) {}

NtlmClientWindows::NtlmClientWindows(const AuthParam& param, platform::SspiLoader& loader)
    : SaslClient(param), holder_(params_, loader) {}

int NtlmClientWindows::doStep(std::string& text) {
    // stepCount_ becomes 1 only after credentials are acquired, so they are acquired once; a
    // failed acquisition leaves it at 0, and the next step tries again.
    if (stepCount_ == 0) {
        if (!holder_.acquireCredentials(callback_)) return kStepRefused;
        stepCount_ = 1;
    }
    return holder_.step(text);
}

}  // namespace vantrel::auth
