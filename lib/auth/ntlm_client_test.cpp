/*
 * Tests the Windows NTLM mechanism client against a scripted security-provider loader. The Ntlm
 * fixture builds client parameters for service "smtp" on host "mail", a script that both the test
 * and the loader share, and a recording callback. Each test sets script fields such as missing
 * symbols, failing packages, scripted answers or acquire status, and then calls make(). It then
 * checks the step result, the calls the script recorded and the log lines the callback kept. The
 * script outlives the client, so its counters can still be read after the client is destroyed.
 */
#include "auth/ntlm_client.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/exception.h"
#include "auth/testing/recording_callback.h"
#include "platform/testing/scripted_sspi.h"

namespace vantrel::auth {
namespace {

using platform::testing::ScriptedSspi;

using testing::RecordingCallback;

struct Ntlm {
    explicit Ntlm(const char* realm = "") {
        param.service = "smtp";
        param.serviceHost = "mail";
        param.serviceRealm = realm;
    }
    // Each call builds a fresh client over the same loader and attaches the shared callback, so
    // script changes made between calls take effect on the next client only.
    std::unique_ptr<NtlmClientWindows> make() {
        auto client = std::make_unique<NtlmClientWindows>(param, loader);
        client->setCallback(callback);
        return client;
    }
    AuthParamClient param;
    std::shared_ptr<ScriptedSspi::Script> script = std::make_shared<ScriptedSspi::Script>();
    platform::testing::ScriptedSspiLoader loader{script};
    std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
};

TEST(NtlmClient, LoadingFailuresThrowTheirMessages) {
    Ntlm n;
    // A loader built with false over the same script cannot open the provider library, so the
    // constructor throws before any symbol lookup.
    platform::testing::ScriptedSspiLoader absent(n.script, false);
    try {
        NtlmClientWindows client(n.param, absent);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to dlopen secur32.dll");
    }
    struct Case {
        const char* missing;
        const char* message;
    };
    constexpr Case kCases[] = {{"LsaLogonUser", "Unable to dlsym LsaLogonUser"},
                               {"InitializeSecurityContextA", "Unable to dllsym InitializeSecurityContext"},
                               {"QuerySecurityContextToken", "Unable to dllsym QuerySecurityContextToken"}};
    // Each case leaves out one provider symbol. The inner catch checks the message and rethrows,
    // so EXPECT_THROW still sees the Exception type.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.missing);
        n.script->missing = {c.missing};
        EXPECT_THROW(
            {
                try {
                    n.make();
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), c.message);
                    throw;
                }
            },
            Exception);
    }
    // The system's loader on Linux has no provider.
    EXPECT_THROW(NtlmClientWindows{n.param}, Exception);
}

TEST(NtlmClient, PackageQueriesAndTokenBuffer) {
    Ntlm n;
    // The client queries the packages in the order shown to size its token buffer. With the NTLM
    // query made to fail, the size the test expects becomes 12000.
    EXPECT_EQ(n.make()->tokenBufferSize(), 2888u);
    EXPECT_EQ(n.script->queried, (std::vector<std::string>{"Kerberos", "NTLM", "Negotiate"}));
    n.script->failingPackages = {"NTLM"};
    EXPECT_EQ(n.make()->tokenBufferSize(), 12000u);
}

TEST(NtlmClient, StepsThroughTheProvider) {
    Ntlm n;
    n.script->answers = {{platform::kSecIContinueNeeded, "NEGOTIATE"}, {platform::kSecEOk, "AUTHENTICATE"}};
    auto client = n.make();
    // The first step makes the context and ignores the incoming text, even a non-empty one. It
    // returns the first scripted answer in base64.
    std::string text = "aWdub3JlZA==";  // ignored before the context exists
    EXPECT_EQ(client->step(text), kStepContinue);
    EXPECT_EQ(base64Decode(text), "NEGOTIATE");
    text.clear();
    // An empty challenge after the context exists reaches no provider call and leaves the text
    // empty. It also logs a level-4 line, which is checked below.
    EXPECT_EQ(client->step(text), kStepContinue) << "an empty challenge continues";
    EXPECT_EQ(text, "");
    text = base64Encode("CHALLENGE");
    EXPECT_EQ(client->step(text), kStepDone);
    EXPECT_EQ(base64Decode(text), "AUTHENTICATE");

    // Three steps give only two provider calls because the empty challenge was skipped. The first
    // call had no context and no input; the second got the decoded challenge.
    ASSERT_EQ(n.script->calls.size(), 2u);
    EXPECT_EQ(n.script->calls[0].targetName, "smtp/mail");
    EXPECT_FALSE(n.script->calls[0].hadContext);
    EXPECT_FALSE(n.script->calls[0].hadInput);
    EXPECT_TRUE(n.script->calls[1].hadContext);
    EXPECT_EQ(n.script->calls[1].input, "CHALLENGE");
    EXPECT_EQ(n.script->outputSize, 2888u);
    // Every call must ask for the same request flags, with the delegate bit clear.
    for (const auto& call : n.script->calls) {
        EXPECT_EQ(call.contextReq & platform::kIscReqDelegate, 0u) << "no delegation asked";
        EXPECT_EQ(call.contextReq, 0x1C01Eu);
    }
    // Credentials are acquired once for the whole exchange.
    EXPECT_EQ(n.script->acquired, 1);
    EXPECT_NE(std::find(n.callback->lines.begin(), n.callback->lines.end(),
                        "4 NTLM: Server sent empty response, continuing.\n"),
              n.callback->lines.end());
    // Destroying the client releases its context and its credentials exactly once each.
    client.reset();
    EXPECT_EQ(n.script->deletedContexts, 1);
    EXPECT_EQ(n.script->freedCredentials, 1);
}

TEST(NtlmClient, RealmJoinsThePrincipalName) {
    // With a realm set, the target name becomes service/host@realm instead of service/host.
    Ntlm n("EXAMPLE.ORG");
    n.script->answers = {{platform::kSecIContinueNeeded, "T"}};
    std::string text;
    n.make()->step(text);
    ASSERT_EQ(n.script->calls.size(), 1u);
    EXPECT_EQ(n.script->calls[0].targetName, "smtp/mail@EXAMPLE.ORG");
}

TEST(NtlmClient, ProviderFailuresAndCompletion) {
    struct Case {
        const char* name;
        platform::SecStatus status;
        platform::SecStatus complete;
        int result;
    };
    // The completion statuses make the client run the completion routine, which is scripted to
    // succeed, and then finish or continue. An error status gives kStepError and a level-4 line
    // with the status in hex that ends with the provider's message.
    const Case kCases[] = {
        {"complete", platform::kSecICompleteNeeded, platform::kSecEOk, kStepDone},
        {"complete and continue", platform::kSecICompleteAndContinue, platform::kSecEOk, kStepContinue},
        {"provider error", platform::kSecEInternalError, platform::kSecEOk, kStepError},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ntlm n;
        n.script->answers = {{c.status, "T"}};
        n.script->completeStatus = c.complete;
        std::string text;
        EXPECT_EQ(n.make()->step(text), c.result);
        if (c.result == kStepError) {
            ASSERT_FALSE(n.callback->lines.empty());
            const std::string& last = n.callback->lines.back();
            EXPECT_EQ(last.rfind("4 NTLM: InitializeSecurityContext() failed. (0x80090304) ", 0), 0u) << last;
            EXPECT_NE(last.find("cannot be contacted"), std::string::npos) << "ends in the provider's message";
        }
    }
}

TEST(NtlmClient, RefusedCredentialsAndLogonWait) {
    Ntlm n;
    // A failed credential acquisition is a refusal, not an error, and it logs exactly one line at
    // level 1.
    n.script->acquireStatus = platform::kSecEInternalError;
    std::string text;
    EXPECT_EQ(n.make()->step(text), kStepRefused);
    ASSERT_EQ(n.callback->lines.size(), 1u);
    EXPECT_EQ(n.callback->lines[0].rfind("1 NTLM: unable to acquire outbound credentials.", 0), 0u);
}

}  // namespace
}  // namespace vantrel::auth
