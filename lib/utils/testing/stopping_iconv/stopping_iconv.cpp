// A stand-in iconv library for the charset tests: glibc's iconv without
// "//IGNORE", so that it stops at every unit it cannot convert (invalid
// input, or a character the target lacks) as GNU libiconv does at invalid
// input.

#include <iconv.h>

#include <string>

extern "C" {

__attribute__((visibility("default"))) void* stopping_iconv_open(const char* toCode, const char* fromCode) {
    std::string to = toCode;
    const std::string::size_type suffix = to.find("//");
    if (suffix != std::string::npos) to.resize(suffix);
    return ::iconv_open(to.c_str(), fromCode);
}

__attribute__((visibility("default"))) std::size_t stopping_iconv(void* cd, char** in, std::size_t* inLeft, char** out,
                                                                  std::size_t* outLeft) {
    return ::iconv(static_cast<iconv_t>(cd), in, inLeft, out, outLeft);
}

__attribute__((visibility("default"))) int stopping_iconv_close(void* cd) {
    return ::iconv_close(static_cast<iconv_t>(cd));
}

}  // extern "C"
