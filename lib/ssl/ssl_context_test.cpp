/*
 * Exercises SslContext end to end. It covers every method kind with its role, creating once and
 * again after reset(), and cipher lists with obsolete names or with nothing left. It also covers
 * loading certificate and key files, including failed, repeated and mismatched loads. PEM files
 * and the certificate come from shared test fixtures, and error lists are drained with takeErrors
 * before checks that expect new errors.
 */
#include "ssl/ssl_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "crypto/certificate.h"
#include "crypto/ssl_err_handler.h"
#include "crypto/testing/test_certificate.h"

namespace vantrel::ssl {
namespace {

using crypto::testing::fingerprintOf;
using crypto::testing::sharedCertificate;
using crypto::testing::sharedPemFiles;

TEST(SslContext, EveryKindIsFlexibleTlsFromVersion12) {
    struct Case {
        int kind;
        bool client;
        bool server;
    };
    // Kinds 0, 3, 6, 9, 12 and 13 reach methodOf's default branch and so expect TLS_method. Kinds
    // 1, 4, 7 and 10 expect the client method, and 2, 5, 8 and 11 the server method.
    const Case kCases[] = {{0, true, true},   {1, true, false},  {2, false, true}, {3, true, true},  {4, true, false},
                           {5, false, true},  {6, true, true},   {7, true, false}, {8, false, true}, {9, true, true},
                           {10, true, false}, {11, false, true}, {12, true, true}, {13, true, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        SslContext ctx;
        ASSERT_EQ(ctx.create(c.kind), 0);
        EXPECT_EQ(ctx.kind(), c.kind);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), 0);  // up to the newest
        EXPECT_TRUE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_COMPRESSION);
        const SSL_METHOD* method = SSL_CTX_get_ssl_method(ctx.get());
        EXPECT_EQ(method, c.client && c.server ? TLS_method() : c.client ? TLS_client_method() : TLS_server_method());
    }
}

TEST(SslContext, CreateOnlyOnce) {
    SslContext ctx;
    EXPECT_EQ(ctx.kind(), -1);
    // ensureCreated() on an empty object creates kind 9. create(12) then fails because a context
    // exists, until reset() frees it.
    EXPECT_EQ(ctx.ensureCreated(), 0);
    EXPECT_EQ(ctx.kind(), SslContext::kDefaultKind);
    EXPECT_EQ(ctx.create(12), -1);
    EXPECT_EQ(ctx.kind(), SslContext::kDefaultKind);
    ctx.reset();
    EXPECT_EQ(ctx.get(), nullptr);
    EXPECT_EQ(ctx.create(12), 0);
}

TEST(SslContext, ServerCipherListIsAccepted) {
    SslContext ctx;
    ASSERT_EQ(ctx.create(12), 0);
    // Entries naming ciphers OpenSSL no longer offers select nothing, but the rest of the list
    // still selects ciphers, so the call returns 1.
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:!LOW:!EXPORT:!SSLv2:!ADH:RC4+RSA:+HIGH:+MEDIUM"), 1);
}

// The names of the TLS 1.2 ciphers that `ctx` offers, ":" between them.
std::string tls12Ciphers(SSL_CTX* ctx) {
    std::string names;
    const STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
        // rfind at position 0 is a prefix test; names starting with "TLS_" are the TLS 1.3 suites,
        // which are left out.
        if (name.rfind("TLS_", 0) != 0) names += (names.empty() ? "" : ":") + name;
    }
    return names;
}

TEST(SslContext, CipherListLeavesTls13AloneWhenNothingIsLeft) {
    SslContext ctx;
    ASSERT_EQ(ctx.create(10), 0);
    ASSERT_EQ(ctx.setCipherList("AES256-SHA"), 0);
    EXPECT_EQ(tls12Ciphers(ctx.get()), "AES256-SHA");
    std::string errors;
    // Drains earlier errors so the next check sees only those of the failing setCipherList.
    crypto::SslErrHandler::takeErrors(errors);
    // !ALL removes every cipher, so nothing of the list is left. The call returns -1 with errors
    // queued and no TLS 1.2 cipher, yet the TLS 1.3 suites remain.
    EXPECT_EQ(ctx.setCipherList("NO-SUCH-CIPHER:!ALL"), -1);
    EXPECT_NE(crypto::SslErrHandler::takeErrors(errors), 0u);
    EXPECT_EQ(tls12Ciphers(ctx.get()), "");
    EXPECT_GT(sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(ctx.get())), 0);
    SslContext fresh;  // made on demand
    EXPECT_EQ(fresh.setCipherList("HIGH"), 0);
    EXPECT_EQ(fresh.kind(), SslContext::kDefaultKind);
}

TEST(SslContext, LoadsFilesOnceAndReportsFailures) {
    const auto& files = sharedPemFiles();
    std::string errors;
    // Starts from an empty error list, so only the failed load's errors are counted below.
    crypto::SslErrHandler::takeErrors(errors);

    SslContext ctx;
    ASSERT_EQ(ctx.create(12), 0);
    // A failed load is reported, and so is the next attempt's result.
    EXPECT_EQ(ctx.useCertificateFile(files.dir.file("missing.crt")), -1);
    EXPECT_NE(crypto::SslErrHandler::takeErrors(errors), 0u);
    // The failed load did not mark the certificate loaded, so the same missing path is tried again
    // and fails again.
    EXPECT_EQ(ctx.useCertificateFile(files.dir.file("missing.crt")), -1);
    EXPECT_EQ(ctx.useCertificateFile(files.certificate), 0);
    EXPECT_EQ(ctx.useCertificateFile(files.dir.file("missing.crt")), 0);  // loaded already: ignored
    EXPECT_EQ(ctx.certificateFile(), files.certificate);

    EXPECT_EQ(ctx.usePrivateKeyFile(files.key), 0);
    EXPECT_EQ(ctx.checkPrivateKey(), 0);

    crypto::Certificate cert;
    ASSERT_TRUE(ctx.getCertificate(cert));
    EXPECT_EQ(fingerprintOf(cert), fingerprintOf(sharedCertificate()));
    EXPECT_NE(fingerprintOf(cert), "");
    ctx.reset();  // the certificate keeps its own reference
    EXPECT_NE(fingerprintOf(cert), "");
}

TEST(SslContext, MismatchedKeyIsRefused) {
    const auto& files = sharedPemFiles();
    crypto::testing::TempDir dir;
    crypto::Key other;
    // A fresh 2048-bit RSA key with exponent 65537 that does not match the shared certificate.
    ASSERT_TRUE(other.generateRsa(2048, 65537));
    ASSERT_TRUE(crypto::writePemFile(other, dir.file("other.pem"), crypto::kPrivateKeyFileMode));

    SslContext ctx;
    // No create() here: the load makes a default-kind context on demand.
    ASSERT_EQ(ctx.useCertificateFile(files.certificate), 0);
    EXPECT_EQ(ctx.usePrivateKeyFile(dir.file("other.pem")), -1);
    EXPECT_EQ(ctx.usePrivateKeyFile(dir.file("other.pem")), -1);  // still not loaded
    EXPECT_EQ(ctx.usePrivateKeyFile(files.key), 0);

    SslContext empty;
    crypto::Certificate cert;
    // ensureCreated gives `empty` a context, but that context holds no certificate.
    EXPECT_FALSE(empty.getCertificate(cert));
}

}  // namespace
}  // namespace vantrel::ssl
