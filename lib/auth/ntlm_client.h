#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "auth/sasl.h"
#include "platform/sspi.h"

namespace vantrel::auth {

// Holder of one SSPI provider: the loaded library, the credentials, the
// security context and the output token buffer of the NTLM package.
class CommonClientWindows {
public:
    // Loads "secur32.dll" through `loader` and checks its entry points;
    // throws auth::Exception ("Unable to dlopen secur32.dll", "Unable to
    // dlsym <name>", ...) when that fails.
    CommonClientWindows(const AuthParamClient& params, platform::SspiLoader& loader);
    virtual ~CommonClientWindows();
    CommonClientWindows(const CommonClientWindows&) = delete;
    CommonClientWindows& operator=(const CommonClientWindows&) = delete;

    // Outbound credentials of the process's own account; false on failure.
    virtual bool acquireCredentials(std::shared_ptr<CallbackClient> callback);
    // One InitializeSecurityContextA step: `text` is the base64 challenge in
    // and the base64 token out. A step result.
    virtual int step(std::string& text);

    std::size_t tokenBufferSize() const { return tokenBuffer_.size(); }

private:
    [[gnu::format(printf, 3, 4)]] void log(int level, const char* format, ...);
    void logError(int level, const char* prefix, const char* message, platform::SecStatus status);
    bool completeToken(uint32_t length);

    const AuthParamClient& params_;
    std::unique_ptr<platform::SspiProvider> provider_;
    std::array<uint32_t, 3> maxTokenSizes_{};  // Kerberos, NTLM, Negotiate
    platform::SspiHandle context_;
    platform::SspiHandle credentials_;
    std::vector<uint8_t> tokenBuffer_;
    bool credentialsAcquired_ = false;
    bool contextStarted_ = false;
    const char* packageName_ = "NTLM";
    std::shared_ptr<CallbackClient> callback_;
};

// NTLM as the process's own account, through SSPI. No user name or password
// is handed over; the parameters name the service principal.
class NtlmClientWindows : public SaslClient {
public:
    // Throws auth::Exception when the provider cannot be loaded.
    explicit NtlmClientWindows(const AuthParam& param);
    NtlmClientWindows(const AuthParam& param, platform::SspiLoader& loader);

    std::string mechanismName() const override { return "NTLM"; }
    std::size_t tokenBufferSize() const { return holder_.tokenBufferSize(); }

protected:
    int doStep(std::string& text) override;

private:
    CommonClientWindows holder_;
};

}  // namespace vantrel::auth
