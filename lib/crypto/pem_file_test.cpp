/*
 * Tests writePemFile with the shared test certificate in temporary folders. They check exact modes
 * under an open and a strict umask, and that the key read back matches the certificate. They also
 * check that a link at the target is replaced while the file it points to keeps its text, and that
 * failures leave the folder empty.
 */
#include "crypto/pem_file.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "crypto/testing/test_certificate.h"

namespace vantrel::crypto {
namespace {

using testing::sharedCertificate;
using testing::TempDir;

// Permission bits only; lstat reports a link as itself, and a missing path gives 0.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for one scope and restores the previous one when the scope ends.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PemFile, ModeIsExactWhateverTheUmask) {
    TempDir dir;
    {
        // With umask 0, any mode wider than 0600 would show in the check below.
        UmaskScope open(0);
        ASSERT_TRUE(writePemFile(sharedCertificate().key(), dir.file("key.pem"), kPrivateKeyFileMode));
    }
    {
        // Without the fchmod, 0644 under umask 077 would become 0644 & ~077 = 0600, and the check
        // below would fail.
        UmaskScope strict(077);
        ASSERT_TRUE(writePemFile(sharedCertificate(), dir.file("server.crt"), kCertificateFileMode));
    }
    EXPECT_EQ(fileMode(dir.file("key.pem")), 0600u);
    EXPECT_EQ(fileMode(dir.file("server.crt")), 0644u);

    // The key read back belongs to the certificate.
    FILE* f = std::fopen(dir.file("key.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // No callback and no passphrase: the key file is expected to be unencrypted PEM.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(sharedCertificate().get(), key), 1);
    EVP_PKEY_free(key);
    // Only the two files: no temporary file stayed behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(PemFile, ReplacesALinkInsteadOfFollowingIt) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    { std::ofstream(victim) << "precious"; }
    const std::string path = dir.file("key.pem");
    // key.pem starts as a link to a file with known contents.
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    ASSERT_TRUE(writePemFile(sharedCertificate().key(), path, kPrivateKeyFileMode));
    // The target is now a regular file, not the link.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(fileMode(path), 0600u);
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    // The linked file still holds its text, so nothing was written through the link.
    EXPECT_EQ(text, "precious");
}

TEST(PemFile, FailsWithoutLeftovers) {
    TempDir dir;
    // The folder does not exist, so creating the temporary file fails.
    EXPECT_FALSE(writePemFile(sharedCertificate(), dir.file("missing/server.crt"), kCertificateFileMode));
    Certificate empty;
    // A default-constructed Certificate must fail as well.
    EXPECT_FALSE(writePemFile(empty, dir.file("empty.crt"), kCertificateFileMode));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vantrel::crypto
