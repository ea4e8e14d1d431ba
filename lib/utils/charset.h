#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "utils/mutex.h"

namespace vantrel::utils {

// Which library provides iconv and under which entry-point names. glibc
// carries iconv itself; GNU libiconv would be {"libiconv.so.2",
// "libiconv_open", "libiconv", "libiconv_close"}. Both report through errno.
struct IconvLibrary {
    std::string file;  // empty: the library loaded last, or kDefaultIconvFile
    std::string openName = "iconv_open";
    std::string convertName = "iconv";
    std::string closeName = "iconv_close";
};

inline constexpr const char* kDefaultIconvFile = "libc.so.6";

// One module loaded with dlopen; unloaded when the last shared holder lets go.
// A failed load leaves a handle without a module whose entry points are all
// missing.
class DllHandle {
public:
    explicit DllHandle(const IconvLibrary& names);
    ~DllHandle();
    DllHandle(const DllHandle&) = delete;
    DllHandle& operator=(const DllHandle&) = delete;

    bool loaded() const { return module_ != nullptr; }
    // Why the load failed; empty when it did not.
    const std::string& error() const { return error_; }
    const IconvLibrary& names() const { return names_; }

    // Entry points, null when missing.
    using OpenFn = void* (*)(const char* toCode, const char* fromCode);
    using ConvertFn = std::size_t (*)(void* cd, char** in, std::size_t* inLeft, char** out, std::size_t* outLeft);
    using CloseFn = int (*)(void* cd);
    OpenFn openFn() const { return open_; }
    ConvertFn convertFn() const { return convert_; }
    CloseFn closeFn() const { return close_; }

private:
    IconvLibrary names_;
    void* module_ = nullptr;
    std::string error_;
    OpenFn open_ = nullptr;
    ConvertFn convert_ = nullptr;
    CloseFn close_ = nullptr;
};

// The process-wide loaded iconv library.
class IconvLoader {
public:
    // The library for `names`: an empty file name means the library loaded
    // last or, before the first load, kDefaultIconvFile with the default
    // entry points. A different name unloads the previous library once its
    // last converter is gone. Never null; check loaded() and error().
    static std::shared_ptr<const DllHandle> library(const IconvLibrary& names = {});

private:
    IconvLoader() = default;
    static IconvLoader& instance();

    cell::VMutex lock_;  // guards library_; a leaf lock
    std::shared_ptr<const DllHandle> library_;
};

// One conversion descriptor of the loaded library.
class IconvHandle {
public:
    IconvHandle();
    ~IconvHandle();
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    // Closes an open descriptor first. False when the library or its entry
    // point is missing or the charset pair is not supported.
    bool open(const std::string& toCode, const std::string& fromCode);
    // True when nothing is open or the close succeeded.
    bool close();
    bool isOpen() const { return descriptor_ != kClosed; }

    // One iconv call: -1 (as size_t) with `err` set on failure, also when
    // nothing is open.
    std::size_t convert(char** in, std::size_t* inLeft, char** out, std::size_t* outLeft, int& err);

    const DllHandle& library() const { return *library_; }

private:
    static inline void* const kClosed = reinterpret_cast<void*>(-1);
    void* descriptor_ = kClosed;
    std::shared_ptr<const DllHandle> library_;
};

// Output stream whose bytes come out converted from one charset to another.
// Characters the target cannot represent and invalid input bytes are left
// out; the text after them is converted. An incomplete sequence at the end of
// what was written waits for the next write. Used by one thread.
class StreamConverter : public std::ostream {
public:
    StreamConverter(const std::string& sourceCharset, const std::string& targetCharset);
    ~StreamConverter() override;

    // False when the library or the charset pair was not available; such a
    // converter produces nothing.
    bool isOpen() const { return buf_.isOpen(); }
    // Why the library could not be loaded; empty when it was.
    const std::string& libraryError() const { return buf_.library().error(); }

    // Everything converted so far; the output is emptied and the converter
    // may be written again.
    std::string takeOutput();

    // Collects written bytes in a 1024-byte area and hands them to iconv when
    // the area is full or flushed.
    class BufConverter : public std::streambuf {
    public:
        BufConverter(const std::string& sourceCharset, const std::string& targetCharset);

        bool isOpen() const { return handle_.isOpen(); }
        const DllHandle& library() const { return handle_.library(); }
        std::string takeOutput();

    protected:
        int_type overflow(int_type ch) override;
        int sync() override;

    private:
        void handOverArea();
        void convert(const char* bytes, std::size_t count);
        // How many bytes at the start of the pending input to leave out after
        // the conversion stopped there: one invalid byte, or one valid
        // character the target cannot take; 0 for an incomplete sequence.
        std::size_t unitToLeaveOut();

        static constexpr std::size_t kAreaSize = 1024;
        IconvHandle handle_;
        IconvHandle validator_;  // source to UTF-32: tells invalid input from the rest
        std::vector<char> area_;
        std::string pendingInput_;  // handed over, not yet converted (an incomplete sequence)
        std::string output_;
    };

private:
    BufConverter buf_;
};

// UTF-8 (or another `sourceCharset`) bytes to UTF-16LE text. True also when
// the library is missing (the text is then empty); false only when something
// threw on the way.
bool decodeToWide(std::u16string& out, const std::string& sourceCharset, const char* begin, const char* end);
bool decodeStringToWide(std::u16string& out, const std::string& sourceCharset, const std::string& bytes);

// The directory part of a path, up to and including its last "/" (or, when
// there is none, its last "\"); one trailing separator is ignored. A path
// without such a separator, or with one only at position 0, is returned whole.
std::string pathDirectory(const std::string& path);

}  // namespace vantrel::utils
