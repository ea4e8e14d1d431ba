/*
 * Converts text between charsets through iconv entry points looked up at run time with dlopen and
 * dlsym. IconvLoader keeps one shared DllHandle for the process, and each IconvHandle takes a
 * reference to it at construction. BufConverter passes written bytes to iconv on overflow, sync or
 * takeOutput and keeps an incomplete tail for the next write. When iconv stops at a unit, a second
 * source-to-UTF-32 descriptor decides how many bytes to skip.
 */
#include "utils/charset.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace vantrel::utils {

DllHandle::DllHandle(const IconvLibrary& names) : names_(names) {
    // RTLD_NOW resolves the module's symbols at load; RTLD_LOCAL keeps them out of later global
    // lookups.
    module_ = dlopen(names_.file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const char* why = dlerror();
        error_ = why ? why : "cannot load " + names_.file;
        return;
    }
    // A missing entry point stays null; IconvHandle checks each one before calling it.
    open_ = reinterpret_cast<OpenFn>(dlsym(module_, names_.openName.c_str()));
    convert_ = reinterpret_cast<ConvertFn>(dlsym(module_, names_.convertName.c_str()));
    close_ = reinterpret_cast<CloseFn>(dlsym(module_, names_.closeName.c_str()));
}

DllHandle::~DllHandle() {
    if (module_) dlclose(module_);
}

IconvLoader& IconvLoader::instance() {
    static IconvLoader loader;
    return loader;
}

std::shared_ptr<const DllHandle> IconvLoader::library(const IconvLibrary& names) {
    IconvLoader& self = instance();
    self.lock_.lock();
    cell::MutexGuard guard(&self.lock_);
    IconvLibrary wanted = names;
    // An empty name reuses whatever is loaded. Only before the first load does it become the
    // default file with the default entry points, replacing any entry names the caller passed.
    if (wanted.file.empty()) {
        if (self.library_) return self.library_;
        wanted = IconvLibrary{};
        wanted.file = kDefaultIconvFile;
    }
    const IconvLibrary* have = self.library_ ? &self.library_->names() : nullptr;
    // Any differing field replaces the shared handle; the old one is unloaded when its last
    // IconvHandle drops it.
    if (!have || have->file != wanted.file || have->openName != wanted.openName ||
        have->convertName != wanted.convertName || have->closeName != wanted.closeName) {
        // Converters that still hold the previous library keep it loaded.
        self.library_ = std::make_shared<const DllHandle>(wanted);
    }
    return self.library_;
}

IconvHandle::IconvHandle() : library_(IconvLoader::library()) {}

IconvHandle::~IconvHandle() { close(); }

bool IconvHandle::open(const std::string& toCode, const std::string& fromCode) {
    if (!library_->openFn()) return false;
    close();
    descriptor_ = library_->openFn()(toCode.c_str(), fromCode.c_str());
    return descriptor_ != kClosed;
}

bool IconvHandle::close() {
    if (descriptor_ == kClosed) return true;
    if (!library_->closeFn() || library_->closeFn()(descriptor_) != 0) return false;
    descriptor_ = kClosed;
    return true;
}

std::size_t IconvHandle::convert(char** in, std::size_t* inLeft, char** out, std::size_t* outLeft, int& err) {
    if (descriptor_ == kClosed || !library_->convertFn()) {
        err = EBADF;
        return static_cast<std::size_t>(-1);
    }
    // Cleared first so that a call which does not set errno leaves err at 0 rather than a stale
    // value.
    errno = 0;
    const std::size_t n = library_->convertFn()(descriptor_, in, inLeft, out, outLeft);
    err = errno;  // the library reports through the C library's errno
    return n;
}

StreamConverter::BufConverter::BufConverter(const std::string& sourceCharset, const std::string& targetCharset)
    : area_(kAreaSize) {
    // The "//IGNORE" suffix asks the library to skip characters the target cannot represent.
    handle_.open(targetCharset + "//IGNORE", sourceCharset);
    // UTF-32 holds every character, so this one fails only on invalid input.
    validator_.open("UTF-32LE", sourceCharset);
    // Writes fill this 1024-byte area; overflow() runs when it is full.
    setp(area_.data(), area_.data() + area_.size());
}

std::size_t StreamConverter::BufConverter::unitToLeaveOut() {
    if (!validator_.isOpen()) return 1;
    char one[4];  // room for one UTF-32 character: the validator stops after it
    int err = 0;
    char* out = one;
    std::size_t outLeft = sizeof one;
    // Null input resets the validator's shift state, so an earlier call does not affect this one.
    validator_.convert(nullptr, nullptr, &out, &outLeft, err);  // back to the initial state
    char* in = pendingInput_.data();
    std::size_t inLeft = pendingInput_.size();
    out = one;
    outLeft = sizeof one;
    const std::size_t result = validator_.convert(&in, &inLeft, &out, &outLeft, err);
    const std::size_t consumed = pendingInput_.size() - inLeft;
    // A valid two-byte UTF-8 character the target lacks converts to UTF-32 and consumes 2 bytes,
    // so 2 are skipped. A stray invalid byte consumes nothing and reports EILSEQ, so 1 is skipped.
    if (consumed != 0) return consumed;                                     // a valid character the target cannot take
    if (result == static_cast<std::size_t>(-1) && err == EINVAL) return 0;  // incomplete: wait
    return 1;                                                               // an invalid byte
}

void StreamConverter::BufConverter::convert(const char* bytes, std::size_t count) {
    if (!handle_.isOpen()) return;  // produces nothing; nothing to keep either
    // Appended to what an earlier write left, so a sequence split across writes is joined.
    pendingInput_.append(bytes, count);
    char chunk[1024];
    while (!pendingInput_.empty()) {
        char* in = pendingInput_.data();
        std::size_t inLeft = pendingInput_.size();
        char* out = chunk;
        std::size_t outLeft = sizeof chunk;
        int err = 0;
        const std::size_t result = handle_.convert(&in, &inLeft, &out, &outLeft, err);
        output_.append(chunk, sizeof chunk - outLeft);
        const std::size_t consumed = pendingInput_.size() - inLeft;
        pendingInput_.erase(0, consumed);
        if (result != static_cast<std::size_t>(-1)) break;  // all consumed
        // A full chunk is not an error: the loop runs again with an empty chunk.
        if (err == E2BIG) continue;                         // output chunk full
        if (err == EINVAL) break;                           // incomplete sequence at the end: kept for the next write
        if (err != EILSEQ) break;
        // glibc's "//IGNORE" skips what it cannot convert and reports EILSEQ
        // once it is through, or stops before an incomplete tail; another
        // library stops at the unit itself. Either way the text after the
        // unit is still converted: only the unit is left out.
        if (consumed != 0) continue;
        // With no progress at all, the validator decides the unit; 0 means the tail is incomplete
        // and waits.
        const std::size_t unit = unitToLeaveOut();
        if (unit == 0) break;
        pendingInput_.erase(0, unit);
    }
}

void StreamConverter::BufConverter::handOverArea() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n != 0) convert(pbase(), n);
    setp(area_.data(), area_.data() + area_.size());
}

StreamConverter::BufConverter::int_type StreamConverter::BufConverter::overflow(int_type ch) {
    handOverArea();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        const char c = traits_type::to_char_type(ch);
        convert(&c, 1);
    }
    // Any value other than eof tells the stream the character was taken.
    return 0;
}

int StreamConverter::BufConverter::sync() {
    handOverArea();
    return 0;
}

std::string StreamConverter::BufConverter::takeOutput() {
    handOverArea();
    if (handle_.isOpen()) {
        // Lets a stateful target close its shift state.
        char chunk[64];
        char* out = chunk;
        std::size_t outLeft = sizeof chunk;
        int err = 0;
        handle_.convert(nullptr, nullptr, &out, &outLeft, err);
        output_.append(chunk, sizeof chunk - outLeft);
    }
    std::string taken;
    taken.swap(output_);
    return taken;
}

StreamConverter::StreamConverter(const std::string& sourceCharset, const std::string& targetCharset)
    : std::ostream(nullptr), buf_(sourceCharset, targetCharset) {
    // The ostream base is built first with no buffer, since buf_ does not yet exist; the buffer is
    // attached once it is constructed.
    rdbuf(&buf_);
}

StreamConverter::~StreamConverter() = default;

std::string StreamConverter::takeOutput() {
    // flush() reaches sync(), handing over what the stream has written.
    flush();
    return buf_.takeOutput();
}

bool decodeToWide(std::u16string& out, const std::string& sourceCharset, const char* begin, const char* end) {
    try {
        out.clear();
        // A null or empty range gives empty text and true.
        if (!begin || begin >= end) return true;
        StreamConverter converter(sourceCharset, "ucs-2le");
        converter.write(begin, end - begin);
        const std::string bytes = converter.takeOutput();
        out.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Each little-endian pair makes one unit: bytes 0x41 0x00 give 0x0041, and an odd
            // trailing byte is dropped.
            out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                           (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool decodeStringToWide(std::u16string& out, const std::string& sourceCharset, const std::string& bytes) {
    return decodeToWide(out, sourceCharset, bytes.data(), bytes.data() + bytes.size());
}

std::string pathDirectory(const std::string& path) {
    if (path.empty()) return {};
    std::size_t from = path.size() - 1;
    // A trailing separator is skipped unless it is the only character. "a/b/" searches from index
    // 2, finds the '/' at 1 and returns "a/". "/x" finds it at 0 and comes back whole.
    if ((path[from] == '/' || path[from] == '\\') && from > 0) --from;
    std::size_t sep = path.rfind('/', from);
    // A backslash is only looked for when there is no '/' at all, so in "a\b/c" the '/' decides.
    if (sep == std::string::npos) sep = path.rfind('\\', from);
    if (sep != std::string::npos && sep > 0) return path.substr(0, sep + 1);
    return path;
}

}  // namespace vantrel::utils
