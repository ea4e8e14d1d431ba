#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantrel::platform {

// The security support provider interface (SSPI) that NTLM authentication
// of the process's own account runs through. Linux has no counterpart:
// loadSspi() finds no provider there, and tests use ScriptedSspi.
using SecStatus = int32_t;
inline constexpr SecStatus kSecEOk = 0;
inline constexpr SecStatus kSecIContinueNeeded = 0x00090312;
inline constexpr SecStatus kSecICompleteNeeded = 0x00090313;
inline constexpr SecStatus kSecICompleteAndContinue = 0x00090314;
inline constexpr SecStatus kSecELogonDenied = static_cast<SecStatus>(0x8009030C);
inline constexpr SecStatus kSecEInternalError = static_cast<SecStatus>(0x80090304);

// Context requirements (ISC_REQ_*).
inline constexpr uint32_t kIscReqDelegate = 0x1;
inline constexpr uint32_t kIscReqMutualAuth = 0x2;
inline constexpr uint32_t kIscReqReplayDetect = 0x4;
inline constexpr uint32_t kIscReqSequenceDetect = 0x8;
inline constexpr uint32_t kIscReqConfidentiality = 0x10;
inline constexpr uint32_t kIscReqStream = 0x8000;
inline constexpr uint32_t kIscReqExtendedError = 0x4000;
inline constexpr uint32_t kIscReqIntegrity = 0x10000;

inline constexpr uint32_t kSecpkgCredOutbound = 2;

// An SSPI credentials or context handle.
struct SspiHandle {
    uint64_t lower = 0;
    uint64_t upper = 0;
};

// One loaded provider library; its calls keep their Windows meaning.
class SspiProvider {
public:
    virtual ~SspiProvider() = default;

    // Whether the library exports `name`.
    virtual bool hasEntryPoint(const std::string& name) const = 0;
    // QuerySecurityPackageInfoA: the package's largest token (cbMaxToken).
    virtual SecStatus querySecurityPackageInfo(const std::string& package, uint32_t& maxToken) = 0;
    // AcquireCredentialsHandleA without principal or authentication data.
    virtual SecStatus acquireCredentialsHandle(const std::string& package, uint32_t credentialUse,
                                               SspiHandle& credentials) = 0;
    // InitializeSecurityContextA with one input token (none on the first call,
    // when `context` is null) and one output token written into `output`;
    // `outputLength` receives its length.
    virtual SecStatus initializeSecurityContext(const SspiHandle& credentials, const SspiHandle* context,
                                                const std::string& targetName, uint32_t contextReq,
                                                const std::string* input, SspiHandle& newContext,
                                                std::span<uint8_t> output, uint32_t& outputLength,
                                                uint32_t& attributes) = 0;
    // CompleteAuthToken over the output token.
    virtual SecStatus completeAuthToken(const SspiHandle& context, std::span<uint8_t> token) = 0;
    virtual SecStatus deleteSecurityContext(const SspiHandle& context) = 0;
    virtual SecStatus freeCredentialsHandle(const SspiHandle& credentials) = 0;
    // The system's message for a status code (no line ending).
    virtual std::string statusMessage(SecStatus status) = 0;
};

// Loads the provider library `library`; null when it cannot be loaded, with
// `error` saying why.
class SspiLoader {
public:
    virtual ~SspiLoader() = default;
    virtual std::unique_ptr<SspiProvider> load(const std::string& library, std::string& error) = 0;
};

// The system's loader: on Linux there is no provider to load.
SspiLoader& systemSspiLoader();

}  // namespace vantrel::platform
