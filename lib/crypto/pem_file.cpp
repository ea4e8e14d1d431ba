/*
 * Renders an entity into a secure-memory BIO, then writes those bytes to a hidden file with a
 * random name in the target's folder and renames it over the target. temporaryPath builds the name
 * from eight bytes of OpenSSL randomness, and writeAll keeps writing until every byte is out. The
 * file steps run in a fixed order (fchmod, write, fsync, close, rename), each only after the one
 * before succeeded. Any failure after the file exists unlinks it and keeps errno as the failing
 * step left it.
 */
#include "crypto/pem_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/openssl_ptr.h"
#include "crypto/ssl_err_handler.h"
#include "utils/hex.h"
#include "utils/unique_fd.h"

namespace vantrel::crypto {
namespace {

// Loops because write may take only part of the buffer or be interrupted; EINTR retries, and any
// other error returns false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// "<folder>/.<name>.<random hex>" beside `path`.
bool temporaryPath(const std::string& path, std::string& out) {
    uint8_t random[8];
    if (RAND_bytes(random, sizeof random) != 1) return false;
    // Sixteen hex digits for the eight bytes plus the terminator.
    char hex[2 * sizeof random + 1];
    if (!utils::hexEncode(random, sizeof random, sizeof hex, hex)) return false;
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Example: "/etc/app/key.pem" gives "/etc/app/.key.pem.<16 hex digits>"; a bare "key.pem"
    // gives ".key.pem.<16 hex digits>" in the current folder.
    out = path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + hex;
    return true;
}

}  // namespace

bool writePemFile(const WritableEntity& entity, const std::string& path, mode_t mode) {
    // Secure-memory BIO: its buffer is cleansed when freed.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || !entity.write(bio.get())) {
        SslErrHandler::saveErrors();
        return false;
    }
    char* data = nullptr;
    // The returned length is the only end marker, and `data` points into the BIO's own buffer, so
    // `bio` must live until the write is done.
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Empty output fails before any file is created.
    if (size <= 0 || !data) return false;

    std::string tmp;
    if (!temporaryPath(path, tmp)) {
        SslErrHandler::saveErrors();
        return false;
    }
    // O_EXCL refuses an existing name instead of reusing it, and O_NOFOLLOW refuses a link at the
    // temporary name.
    utils::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    // The fchmod is needed because open's mode is reduced by the umask. The descriptor is released
    // through fd.reset() before the rename, and a non-zero result there fails the write. rename
    // replaces whatever entry `path` names, a link included, in one step.
    const bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data, static_cast<std::size_t>(size)) &&
                    ::fsync(fd.get()) == 0 && fd.reset() == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // unlink may overwrite errno, so the failing step's value is restored after it.
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
    }
    return ok;
}

}  // namespace vantrel::crypto
