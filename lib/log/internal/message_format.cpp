/*
 * A printf for log messages that escapes control characters only in the text that %s and %c
 * arguments bring in. formatMessage walks the format itself and copies its literal text unchanged.
 * For each conversion it rebuilds the text with any '*' width or precision replaced by its value,
 * reads the argument with va_arg as the length modifier requires, and hands both to Piece. Piece
 * runs snprintf on that single conversion and appends the result, escaped or not. Formats with
 * positional arguments cannot be split this way, so they are formatted in one call and escaped as
 * a whole.
 */
#include "log/internal/message_format.h"

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

namespace vantrel::log::internal {
namespace {

// Bytes below 0x20 other than tab, and DEL (0x7f).
bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Includes the glibc flags ' (grouping) and I (locale digits), so that they are copied into the
// rebuilt conversion.
bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether any conversion names its argument by position ("%2$s", "%*3$d").
bool hasPositional(const char* p) {
    // A "%%" is skipped so that its second '%' is not read as the start of a conversion.
    while ((p = std::strchr(p, '%')) != nullptr) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        // Scans up to the conversion letter; for "%2$s" the '$' comes before 's', so it counts as
        // positional.
        while (*p && !std::strchr("diouxXcspfFeEgGaAnm%", *p)) {
            if (*p == '$') return true;
            ++p;
        }
    }
    return false;
}

// The printf length modifier of a conversion; it decides which type va_arg reads.
enum class Length { kNone, kHh, kH, kL, kLl, kJ, kZ, kT, kBigL };

// One conversion, formatted by the C library with its value already taken.
class Piece {
public:
    // Appends to the caller's string and never lets it grow past maxLength.
    explicit Piece(std::string& out, std::size_t maxLength) : out_(out), max_(maxLength) {}

    template <class T>
    void emit(const std::string& conversion, T value, bool escape) {
        // room is how many characters may still be added; with max_ 1023 and 1000 already in out_,
        // room is 23 and snprintf gets 24 bytes, so it writes 23 characters plus the NUL.
        const std::size_t room = max_ > out_.size() ? max_ - out_.size() : 0;
        char buf[1024];
        const int n = std::snprintf(buf, room + 1 < sizeof buf ? room + 1 : sizeof buf, conversion.c_str(), value);
        // A zero or negative result means no text or a formatting error; nothing is appended.
        if (n <= 0) return;
        // strlen, not n: n is the length before truncation, and buf holds only what fitted.
        const std::size_t len = std::strlen(buf);
        if (escape) {
            appendEscaped(out_, buf, len);
        } else {
            out_.append(buf, len);
        }
    }

private:
    std::string& out_;
    std::size_t max_;
};

// Takes an integer argument of the conversion's length, signed or not.
template <bool Signed>
void emitInteger(Piece& piece, const std::string& conversion, Length length, va_list& ap) {
    // The dummy argument picks T; Arg is its signed or unsigned form, so va_arg reads exactly the
    // type the caller passed.
    const auto as = [&]<class T>(T) {
        using Arg = std::conditional_t<Signed, std::make_signed_t<T>, std::make_unsigned_t<T>>;
        piece.emit(conversion, va_arg(ap, Arg), false);
    };
    switch (length) {
        case Length::kL: as(0L); break;
        case Length::kLl: as(0LL); break;
        case Length::kJ: as(intmax_t{}); break;
        case Length::kZ: as(std::size_t{}); break;
        case Length::kT: as(ptrdiff_t{}); break;
        // The hh, h and none modifiers all read an int, and snprintf narrows the value again from
        // the conversion text.
        default: as(0); break;  // char and short arrive promoted to int
    }
}

}  // namespace

void appendEscaped(std::string& out, const char* text, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

std::string formatMessage(const char* format, va_list args, std::size_t maxLength) {
    // errno is read before any other call in this function can change it.
    const int savedErrno = errno;  // for %m, before any call below changes it
    std::string out;
    if (!format) return out;
    va_list ap;
    // The caller's args stays unconsumed; only the copy ap is used and ended.
    va_copy(ap, args);
    if (hasPositional(format)) {
        char buf[1024];
        // The whole message is cut at 1023 characters by buf, then escaped as a whole, so a line
        // break in the format is escaped as well.
        std::vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        appendEscaped(out, buf, std::strlen(buf));
        if (out.size() > maxLength) out.resize(maxLength);
        return out;
    }

    Piece piece(out, maxLength);
    const char* p = format;
    // Stops once out reaches maxLength; the final resize trims any overshoot from the last piece.
    while (*p && out.size() < maxLength) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            // No further conversions: the rest of the format is copied as it stands.
            out.append(p);
            break;
        }
        out.append(p, static_cast<std::size_t>(pct - p));
        const char* s = pct + 1;
        if (*s == '%') {
            out += '%';
            p = s + 1;
            continue;
        }
        // Rebuild the conversion with any "*" replaced by its value.
        std::string conversion = "%";
        while (isFlag(*s)) conversion += *s++;
        if (*s == '*') {
            int width = va_arg(ap, int);
            // A negative '*' width means left-justify, so -5 becomes "-5"; INT_MIN cannot be
            // negated and falls back to width 0.
            if (width < 0) {
                conversion += '-';
                width = width == INT_MIN ? 0 : -width;
            }
            conversion += std::to_string(width);
            ++s;
        } else {
            while (isDigit(*s)) conversion += *s++;
        }
        if (*s == '.') {
            conversion += *s++;
            if (*s == '*') {
                const int precision = va_arg(ap, int);
                if (precision >= 0) {
                    conversion += std::to_string(precision);
                } else {
                    // Drops the '.' that was already appended, so the conversion has no precision
                    // at all.
                    conversion.pop_back();  // a negative precision counts as none
                }
                ++s;
            } else {
                while (isDigit(*s)) conversion += *s++;
            }
        }
        Length length = Length::kNone;
        const char* lengthStart = s;
        // The two-letter modifiers are checked first, so that "ll" is not read as 'l' followed by
        // a conversion letter 'l'.
        if ((s[0] == 'h' && s[1] == 'h') || (s[0] == 'l' && s[1] == 'l')) {
            length = s[0] == 'h' ? Length::kHh : Length::kLl;
            s += 2;
        } else {
            switch (*s) {
                case 'h': length = Length::kH; break;
                case 'l': length = Length::kL; break;
                // 'q' is read as ll and 'Z' as z.
                case 'q': length = Length::kLl; break;
                case 'j': length = Length::kJ; break;
                case 'z':
                case 'Z': length = Length::kZ; break;
                case 't': length = Length::kT; break;
                case 'L': length = Length::kBigL; break;
                default: break;
            }
            if (length != Length::kNone) ++s;
        }
        // The modifier is copied as written, so snprintf sees the same modifier that chose the
        // va_arg type.
        conversion.append(lengthStart, static_cast<std::size_t>(s - lengthStart));
        const char conv = *s;
        // A format that ends inside a conversion stops here; nothing of that conversion is output.
        if (!conv) break;  // a format ending inside a conversion
        conversion += conv;
        // The format position moves past the conversion letter before its argument is used.
        p = s + 1;
        switch (conv) {
            case 'd':
            case 'i': emitInteger<true>(piece, conversion, length, ap); break;
            case 'u':
            case 'o':
            case 'x':
            case 'X': emitInteger<false>(piece, conversion, length, ap); break;
            case 'c':
                // %lc reads a wint_t, and a plain %c reads an int, which is what char arrives
                // promoted to.
                if (length == Length::kL) {
                    piece.emit(conversion, va_arg(ap, wint_t), true);
                } else {
                    piece.emit(conversion, va_arg(ap, int), true);
                }
                break;
            case 'C': piece.emit(conversion, va_arg(ap, wint_t), true); break;
            case 's':
                if (length == Length::kL) {
                    piece.emit(conversion, va_arg(ap, const wchar_t*), true);
                } else {
                    piece.emit(conversion, va_arg(ap, const char*), true);
                }
                break;
            case 'S': piece.emit(conversion, va_arg(ap, const wchar_t*), true); break;
            case 'p': piece.emit(conversion, va_arg(ap, void*), false); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == Length::kBigL) {
                    piece.emit(conversion, va_arg(ap, long double), false);
                } else {
                    piece.emit(conversion, va_arg(ap, double), false);
                }
                break;
            case 'n':
                (void)va_arg(ap, void*);  // stores nothing
                break;
            case 'm': {
                char buf[256];
                // strerror_r here is the form that returns a pointer to the text, which may or may
                // not point into buf; the escaped message is appended without a length check, and
                // the final resize cuts it.
                const char* text = strerror_r(savedErrno, buf, sizeof buf);
                appendEscaped(out, text, std::strlen(text));
                break;
            }
            default:
                out += conversion;  // unknown conversion: shown as written, takes no argument
                break;
        }
    }
    va_end(ap);
    if (out.size() > maxLength) out.resize(maxLength);
    return out;
}

}  // namespace vantrel::log::internal
