/*
 * Tests the check's free functions and its job type. It covers how flag sets map to ENT values and
 * to checks that could not run, and that copied jobs hold their own certificate. It also covers a
 * real check's verdicts and MD5 fingerprint against a test authority with a CRL, where the debug
 * lines fall, and the store decisions of decideCertificate with questions answered by
 * CertQuestionsDouble.
 */
#include "client/vpnclient/certs/check_cert.h"

#include <gtest/gtest.h>

#include <string>

#include "client/vpnclient/certs/cert_info.h"
#include "client/vpnclient/certs/testing/cert_questions_double.h"
#include "client/vpnclient/certs/testing/cert_test_pki.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient::certs {
namespace {

using testing::CertQuestionsDouble;

// Same bytes as kFp in lower case; a stored entry in this form still matches and is rewritten in
// kFp's case.
constexpr const char* kFp = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
constexpr const char* kFpLower = "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";
constexpr const char* kOtherFp = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00";
// Store keys are the server and port joined by a colon, as storeKey() returns.
constexpr const char* kKey = "vpn.example.test:443";

// The table fits a three-bit value that starts at 7 and loses 4 for a date problem, 2 for a name
// problem and 1 for a root problem. Expired gives 7 - 4 = 3, and every bit set gives 0; chain and
// revocation bits never enter.
TEST(EntFlagsTest, OnlyDatesNameAndRootBitsEnter) {
    struct Case {
        const char* name;
        uint32_t flags;
        int ent;
    };
    const Case cases[] = {
        {"clean", 0, 7},
        {"chain failed and revocation off enter nothing", CERTCHK_CHAIN_FAILED | CERTCHK_REV_OFF, 7},
        {"revocation unknown or error enter nothing", CERTCHK_REV_UNKNOWN | CERTCHK_REV_ERROR | CERTCHK_CHAIN_ERROR, 7},
        {"expired", CERTCHK_EXPIRED | CERTCHK_CHAIN_FAILED, 3},
        {"not yet valid", CERTCHK_NOT_YET_VALID, 3},
        {"name failed", CERTCHK_NAME_FAILED, 5},
        {"name could not be checked", CERTCHK_NAME_ERROR, 5},
        {"root failed", CERTCHK_ROOT_FAILED, 6},
        {"root could not be checked", CERTCHK_ROOT_ERROR, 6},
        {"everything", 0xfff, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entFlags(c.flags), c.ent);
    }
}

// Only the *_ERROR bits and CERTCHK_REV_UNKNOWN count; negative verdicts such as REVOKED or
// EXPIRED do not.
TEST(CheckErrorsPresentTest, OnlyChecksThatCouldNotRun) {
    struct Case {
        uint32_t flags;
        bool present;
    };
    const Case cases[] = {
        {0, false},
        {CERTCHK_ROOT_FAILED | CERTCHK_NAME_FAILED | CERTCHK_CHAIN_FAILED | CERTCHK_REV_OFF | CERTCHK_EXPIRED |
             CERTCHK_NOT_YET_VALID | CERTCHK_REVOKED,
         false},
        {CERTCHK_ROOT_ERROR, true},
        {CERTCHK_NAME_ERROR, true},
        {CERTCHK_CHAIN_ERROR, true},
        {CERTCHK_REV_UNKNOWN, true},
        {CERTCHK_REV_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(checkErrorsPresent(c.flags), c.present);
    }
}

TEST(CheckCertificateTest, CopiesOwnTheirCertificate) {
    const testing::TestX509Ptr cert = testing::selfSignedLeaf({});
    ASSERT_TRUE(cert);
    auto job = std::make_unique<CheckCertificate>(cert.get(), "vpn.example.test", 443, true, 9);
    // The job keeps its own copy of the certificate, equal in content but at another address.
    EXPECT_NE(job->certificate(), cert.get());
    EXPECT_EQ(X509_cmp(job->certificate(), cert.get()), 0);
    EXPECT_EQ(job->storeKey(), kKey);
    EXPECT_EQ(job->flags, 0u);
    // Before any check, flags are 0 and checkOk is true.
    EXPECT_TRUE(job->checkOk);

    job->fingerprint = kFp;
    job->link = 3;
    const CheckCertificate copy(*job);
    CheckCertificate assigned;
    assigned = copy;
    // Destroying the original would free a shared certificate, so the loop below shows that each
    // copy owns one.
    job.reset();  // the copies outlive the original
    for (const CheckCertificate* c : {&copy, static_cast<const CheckCertificate*>(&assigned)}) {
        ASSERT_NE(c->certificate(), nullptr);
        EXPECT_EQ(X509_cmp(c->certificate(), cert.get()), 0);
        EXPECT_EQ(c->server, "vpn.example.test");
        EXPECT_EQ(c->port, 443);
        EXPECT_TRUE(c->persistent);
        EXPECT_EQ(c->vpnId, 9);
        EXPECT_EQ(c->link, 3u);
        EXPECT_EQ(c->fingerprint, kFp);
    }
    // Copy and assignment also give each other distinct objects.
    EXPECT_NE(copy.certificate(), assigned.certificate());
    EXPECT_EQ(CheckCertificate().certificate(), nullptr);
}

// A good leaf and a revoked leaf from one authority, with a CRL listing only the revoked one, are
// checked with revocation turned on. A job with no certificate cannot be checked at all.
TEST(CheckCertificateTest, CheckVerdicts) {
    const testing::TestAuthority authority("Vantrel Test Root");
    testing::LeafRequest request;
    request.serial = 0x501;
    const testing::TestX509Ptr good = authority.issue(request);
    request.serial = 0x502;
    const testing::TestX509Ptr revoked = authority.issue(request);
    const testing::TestCrlPtr crl = authority.crl({revoked.get()});
    ASSERT_TRUE(good && revoked && crl);
    CertCheckOptions options;
    options.trustedRoots = testing::storeTrusting({authority.certificate()}, {crl.get()});
    // Reporting 1 turns revocation checking on, so the CRL in the store is consulted; the manager
    // tests report 0 and get CERTCHK_REV_OFF instead.
    options.readRevocationSetting = [](uint32_t& value) {
        value = 1;
        return true;
    };

    CheckCertificate clean(good.get(), "vpn.example.test", 443, false, 1);
    EXPECT_TRUE(clean.check(options));
    EXPECT_EQ(clean.flags, 0u);
    EXPECT_EQ(clean.failure, CheckFailure::None);
    // MD5 over the DER bytes, upper-case pairs.
    unsigned char* der = nullptr;
    const int length = i2d_X509(good.get(), &der);
    unsigned char digest[16];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr), 1);
    OPENSSL_free(der);
    // 16 bytes take 3 characters each with the colon, less the final colon, plus the terminator:
    // 48.
    char expected[48];
    for (unsigned int i = 0; i < size; ++i)
        std::snprintf(expected + 3 * i, 4, i + 1 < size ? "%02X:" : "%02X", digest[i]);
    EXPECT_EQ(clean.fingerprint, expected);

    CheckCertificate wasRevoked(revoked.get(), "vpn.example.test", 443, false, 2);
    EXPECT_FALSE(wasRevoked.check(options));
    // The revoked leaf gets only CERTCHK_REVOKED, and check returns false.
    EXPECT_EQ(wasRevoked.flags, CERTCHK_REVOKED);
    EXPECT_EQ(wasRevoked.failure, CheckFailure::Revoked);

    CheckCertificate empty;
    EXPECT_FALSE(empty.check(options));
    // A default job holds no certificate, so check fails and marks it Unchecked.
    EXPECT_EQ(empty.failure, CheckFailure::Unchecked);
}

// The debug list follows the check and the decision: the lines around the
// chain check, then the fingerprint and ENT flags only once the questions
// about checks that could not run let the decision go on.
TEST(CheckCertificateTest, DebugLinesInTheirPlaces) {
    std::vector<std::string> lines;
    const DebugLine debug = [&](const std::string& line) { lines.push_back(line); };
    const auto texts = [&] { return lines; };
    const testing::TestAuthority authority("Vantrel Test Root");
    testing::LeafRequest request;
    const testing::TestX509Ptr cert = authority.issue(request);
    CertCheckOptions options;
    options.trustedRoots = testing::storeTrusting({authority.certificate()});
    options.readRevocationSetting = [](uint32_t& value) {
        value = 0;
        return true;
    };
    CheckCertificate job(cert.get(), "other.example.test", 443, false, 1);
    // The check itself succeeds; what it found is left in flags for the decision.
    ASSERT_TRUE(job.check(options, debug));
    EXPECT_EQ(texts(), (std::vector<std::string>{"before SslHelper", "after SslHelper"}));

    // A check that could not run, and the user does not go on: no more lines.
    job.flags |= CERTCHK_CHAIN_ERROR;
    CertStore store(std::string{});
    CertQuestionsDouble questions;
    // The scripted answer is no by default, so the decision stops before writing any line.
    EXPECT_FALSE(decideCertificate(job, questions, store, debug));
    EXPECT_EQ(texts().size(), 2u);
    questions.answerCheckErrors = true;
    // With yes the decision goes on and logs the fingerprint and ENT lines. The trust question is
    // then answered no, so it still returns false.
    EXPECT_FALSE(decideCertificate(job, questions, store, debug));
    // 101 is 5 in binary, the name-failed ENT value from the table above, because the leaf is
    // checked against other.example.test.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"before SslHelper", "after SslHelper",
                                        "Certificate fingerprint: " + job.fingerprint, "Certificate ENT flags: 101"}));
}

// The decisions after a check, with the questions answered by a script.
TEST(DecideCertificateTest, StoreDecisions) {
    // Stored flags hold the problems the user accepted, the complement of the ENT value within 7.
    // ROOT_FAILED has ENT 6 and stores 1; ROOT_FAILED with NAME_FAILED has ENT 4 and stores 3;
    // EXPIRED has ENT 3 and stores 4.
    struct Stored {
        const char* fingerprint;  // null: no entry
        int flags;
    };
    // accepted is decideCertificate's result. The two question counts, askedEnt and askedChanged
    // record what CertQuestionsDouble was asked, and after is the entry for kKey once the decision
    // is done.
    struct Case {
        const char* name;
        bool checkOk;
        uint32_t flags;
        Stored stored;
        bool answerCheckErrors;
        bool answerTrust;
        bool accepted;
        int checkErrorQuestions;
        int trustQuestions;
        int askedEnt;
        bool askedChanged;
        Stored after;
    };
    // A failed check shows its notice and denies. A check that could not run is asked about first,
    // even with a matching entry, and a no ends it. An entry with the same fingerprint, in any
    // case, whose accepted problems cover the current ones passes silently. Otherwise the trust
    // question is asked, showing the change row only when another fingerprint is stored, and a yes
    // stores the current problems. Each acceptance rewrites the entry with kFp and the current
    // problems, so a smaller set shrinks it.
    const Case cases[] = {
        {"failed check denies, stores nothing",
         false,
         0,
         {nullptr, 0},
         true,
         true,
         false,
         0,
         0,
         0,
         false,
         {nullptr, 0}},
        {"clean passes silently", true, CERTCHK_REV_OFF, {nullptr, 0}, false, false, true, 0, 0, 0, false, {kFp, 0}},
        {"clean replaces another fingerprint",
         true,
         CERTCHK_CHAIN_FAILED,
         {kOtherFp, 5},
         false,
         false,
         true,
         0,
         0,
         0,
         false,
         {kFp, 0}},
        {"untrusted, nothing stored, yes",
         true,
         CERTCHK_ROOT_FAILED,
         {nullptr, 0},
         false,
         true,
         true,
         0,
         1,
         6,
         false,
         {kFp, 1}},
        {"untrusted, nothing stored, no",
         true,
         CERTCHK_ROOT_FAILED,
         {nullptr, 0},
         false,
         false,
         false,
         0,
         1,
         6,
         false,
         {nullptr, 0}},
        {"untrusted, accepted before (other case)",
         true,
         CERTCHK_ROOT_FAILED,
         {kFpLower, 1},
         false,
         false,
         true,
         0,
         0,
         0,
         false,
         {kFp, 1}},
        {"a new problem asks without the change row",
         true,
         CERTCHK_ROOT_FAILED | CERTCHK_NAME_FAILED,
         {kFp, 1},
         false,
         true,
         true,
         0,
         1,
         4,
         false,
         {kFp, 3}},
        {"another fingerprint shows the change row",
         true,
         CERTCHK_ROOT_FAILED,
         {kOtherFp, 1},
         false,
         false,
         false,
         0,
         1,
         6,
         true,
         {kOtherFp, 1}},
        {"the accepted set shrinks", true, CERTCHK_ROOT_FAILED, {kFp, 3}, false, false, true, 0, 0, 0, false, {kFp, 1}},
        {"revocation unknown: no stops",
         true,
         CERTCHK_REV_UNKNOWN,
         {nullptr, 0},
         false,
         true,
         false,
         1,
         0,
         0,
         false,
         {nullptr, 0}},
        {"revocation unknown: yes, then clean",
         true,
         CERTCHK_REV_UNKNOWN,
         {nullptr, 0},
         true,
         false,
         true,
         1,
         0,
         0,
         false,
         {kFp, 0}},
        {"revocation unknown asks even when stored",
         true,
         CERTCHK_REV_UNKNOWN | CERTCHK_ROOT_FAILED,
         {kFp, 1},
         true,
         false,
         true,
         1,
         0,
         0,
         false,
         {kFp, 1}},
        {"expired, asked, yes",
         true,
         CERTCHK_EXPIRED | CERTCHK_CHAIN_FAILED,
         {nullptr, 0},
         false,
         true,
         true,
         0,
         1,
         3,
         false,
         {kFp, 4}},
    };
    utils::testing::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertStore store(folder / "tvxstore.txt");
        if (c.stored.fingerprint) {
            ASSERT_TRUE(store.put(kKey, c.stored.fingerprint, c.stored.flags));
        }
        // An unrelated entry, checked at the end of each case to stay unchanged.
        ASSERT_TRUE(store.put("other.example.test:443", kOtherFp, 7));
        // No certificate is needed: the decision works from checkOk, flags and fingerprint, which
        // are set by hand below.
        CheckCertificate job(nullptr, "vpn.example.test", 443, false, 1);
        job.checkOk = c.checkOk;
        job.flags = c.flags;
        job.fingerprint = kFp;
        CertQuestionsDouble questions;
        questions.answerCheckErrors = c.answerCheckErrors;
        questions.answerTrust = c.answerTrust;

        EXPECT_EQ(decideCertificate(job, questions, store), c.accepted);
        // The failed-check notice appears exactly once when checkOk is false, and never otherwise.
        EXPECT_EQ(questions.checkFailedShown, c.checkOk ? 0 : 1);
        EXPECT_EQ(static_cast<int>(questions.checkErrorFlags.size()), c.checkErrorQuestions);
        // ASSERT, so the [0] below is in range.
        ASSERT_EQ(static_cast<int>(questions.trustQuestions.size()), c.trustQuestions);
        if (c.trustQuestions == 1) {
            EXPECT_EQ(questions.trustQuestions[0].ent, c.askedEnt);
            EXPECT_EQ(questions.trustQuestions[0].changed, c.askedChanged);
        }
        if (c.after.fingerprint) {
            ASSERT_TRUE(store.contains(kKey));
            EXPECT_EQ(store.entries().at(kKey).fingerprint, c.after.fingerprint);
            EXPECT_EQ(store.flags(kKey), c.after.flags);
        } else {
            EXPECT_FALSE(store.contains(kKey));
        }
        EXPECT_EQ(store.flags("other.example.test:443"), 7);  // others untouched
    }
}

// The key is the server text as reported: by name and by address are two entries.
TEST(DecideCertificateTest, NameAndAddressAreTwoKeys) {
    utils::testing::TempFolder folder;
    CertStore store(folder / "tvxstore.txt");
    CertQuestionsDouble questions;
    questions.answerTrust = true;
    // Both servers give the same fingerprint and flags, yet each asks its own trust question,
    // since the entry for one key does not cover the other.
    for (const char* server : {"vpn.example.test", "192.0.2.7"}) {
        CheckCertificate job(nullptr, server, 4090, false, 1);
        job.flags = CERTCHK_ROOT_FAILED;
        job.fingerprint = kFp;
        EXPECT_TRUE(decideCertificate(job, questions, store));
    }
    EXPECT_EQ(questions.trustQuestions.size(), 2u);
    EXPECT_TRUE(store.contains("vpn.example.test:4090"));
    EXPECT_TRUE(store.contains("192.0.2.7:4090"));
}

}  // namespace
}  // namespace vantrel::vpnclient::certs
