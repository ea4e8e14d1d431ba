/*
 * Implements the PLAIN, LOGIN, CRAM-MD5 and DIGEST-MD5 client steps. Each step reads the server's
 * base64 text where the mechanism needs it, builds a response from params_ and writes it
 * base64-encoded back into the same string. stepCount_ makes each client refuse messages that
 * arrive out of order. DIGEST-MD5 also parses the challenge directives into directives_ and
 * computes both its response and the rspauth it expects, then compares that value on the following
 * step. Buffers that hold the password in clear are wiped after use.
 */
#include "auth/sasl_clients.h"

#include <cstdio>
#include <string>

#include "auth/base64.h"
#include "crypto/random_source.h"
#include "crypto/stream_digest.h"
#include "crypto/wipe.h"

namespace vantrel::auth {
namespace {

constexpr const char* kUserPrompt = "VXNlcm5hbWU6";      // "Username:"
constexpr const char* kPasswordPrompt = "UGFzc3dvcmQ6";  // "Password:"

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips spaces, tabs, CR and LF from both ends; an all-blank text gives an empty string.
std::string trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isTrimmed(text[b])) ++b;
    while (e > b && isTrimmed(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string lowerTrimmed(std::string_view text) {
    std::string out = trim(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Our own text as the content of a quoted-string (RFC 2831): "\" and '"'
// escaped, so that no value can end its quotes and add a directive.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A server's value as it was received: its escapes are kept (the parser does
// not undo them); a quote without one, possible in an unquoted value, gets one.
std::string echoed(std::string_view text) {
    // For example, a received a\"b stays a\"b, while an unquoted evil"r becomes evil\"r.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i];
            out += text[++i];
            continue;
        }
        if (text[i] == '"' || text[i] == '\\') out += '\\';
        out += text[i];
    }
    return out;
}

// DigestMD5Client::step passes the same StreamDigestMD5 object for every hash it computes.
std::string md5Hex(crypto::StreamDigestMD5& md5, std::string_view text) {
    md5.write(text.data(), static_cast<std::streamsize>(text.size()));
    return md5.hexDigest();
}

// A missing directive reads as an empty string.
std::string directive(const std::map<std::string, std::string>& d, const char* name) {
    const auto it = d.find(name);
    return it == d.end() ? std::string() : it->second;
}

}  // namespace

std::string hmacMd5Hex(std::string_view key, std::string_view data) {
    return crypto::toHex(crypto::hmacMd5(key, data));
}

int PlainClient::step(std::string& text) {
    // Only the first call answers, and the challenge text is ignored.
    if (stepCount_++ != 0) return kStepRefused;
    std::string message;
    // The message is an empty authorization identity, NUL, user, NUL, password; user bob with
    // password pw gives the 7 bytes \0bob\0pw.
    message += '\0';
    message += params_.user;
    message += '\0';
    message += params_.password;
    text = base64Encode(message);
    crypto::wipe(message);
    return kStepContinue;
}

int LoginClient::step(std::string& text) {
    // The counter advances even on a refusal, so after a wrong first prompt the password prompt is
    // refused as well.
    const unsigned n = stepCount_++;
    if (n == 0 && text == kUserPrompt) {
        text = base64Encode(params_.user);
        return kStepContinue;
    }
    if (n == 1 && text == kPasswordPrompt) {
        text = base64Encode(params_.password);
        return kStepContinue;
    }
    return kStepRefused;
}

int CramMD5Client::step(std::string& text) {
    // The challenge is decoded before the counter check, and only the first call responds.
    const std::string challenge = base64Decode(text);
    if (stepCount_ != 0) return kStepRefused;
    const std::string mac = hmacMd5Hex(params_.password, challenge);
    // An empty MAC means the HMAC computation failed, which is reported as an error rather than a
    // refusal.
    if (mac.empty()) return kStepError;
    text = base64Encode(params_.user + " " + mac);
    stepCount_ = 1;
    return kStepContinue;
}

DigestMD5Client::DigestMD5Client(const AuthParam& param)
    : DigestMD5Client(param, [] { return crypto::toHex(utils::processRandomSource().nextBytes()); }) {}

DigestMD5Client::DigestMD5Client(const AuthParam& param, NonceSource clientNonce)
    : SaslClient(param), clientNonce_(std::move(clientNonce)) {}

// A quoted value runs to the next quote not preceded by a backslash, skipping the character after
// each backslash, and must be followed by a comma or the end. An unquoted value runs to the next
// comma. Escapes stay in the stored value, and empty names are dropped.
bool DigestMD5Client::parseDirectives(std::string_view text, std::map<std::string, std::string>& out) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t eq = text.find('=', start);
        if (eq == std::string_view::npos) return false;
        const std::string name = trim(text.substr(start, eq - start));
        std::size_t pos = eq + 1;
        std::size_t valueStart;
        std::size_t valueEnd;
        if (pos < text.size() && text[pos] == '"') {
            valueStart = ++pos;
            while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
            if (pos >= text.size()) return false;  // no closing quote
            valueEnd = pos++;
            if (pos < text.size() && text[pos] != ',') return false;
        } else {
            valueStart = pos;
            while (pos < text.size() && text[pos] != ',') pos += text[pos] == '\\' ? 2 : 1;
            // A trailing backslash can step pos one past the end, so pos is clamped back.
            if (pos > text.size()) pos = text.size();
            valueEnd = pos;
        }
        if (!name.empty()) out[name] = trim(text.substr(valueStart, valueEnd - valueStart));
        if (pos >= text.size()) return true;
        start = pos + 1;  // after the comma
        // A trailing comma ends the parse successfully, as in "a=1,".
        if (start >= text.size()) return true;
    }
}

int DigestMD5Client::step(std::string& text) {
    // directives_ is never cleared, so the rspauth step still sees the first challenge's values
    // next to the new ones.
    if (!parseDirectives(base64Decode(text), directives_)) {
        std::fputs("buffer parse error\n", stderr);
        return kStepRefused;
    }
    // On the second step the text is cleared first, and the server's rspauth must equal the value
    // computed in the first step.
    if (stepCount_ == 1) {
        text.clear();
        stepCount_ = 2;
        return directive(directives_, "rspauth") == expectedRspauth_ ? kStepContinue : kStepRefused;
    }
    if (stepCount_ >= 2) return kStepRefused;

    // Only md5-sess is accepted, after trimming and lower-casing, so "MD5-SESS " passes.
    if (lowerTrimmed(directive(directives_, "algorithm")) != "md5-sess") return kStepRefused;
    bool auth = false;
    const std::string qop = directive(directives_, "qop");
    // Splits qop on commas and looks for an exact auth token: "auth,auth-int" passes and
    // "auth-int" alone is refused.
    for (std::size_t b = 0; !qop.empty() && b <= qop.size();) {
        std::size_t e = qop.find(',', b);
        if (e == std::string::npos) e = qop.size();
        auth = auth || lowerTrimmed(std::string_view(qop).substr(b, e - b)) == "auth";
        b = e + 1;
    }
    if (!auth) return kStepRefused;

    const std::string cnonce = clientNonce_();
    if (cnonce.empty()) return kStepError;
    const std::string realm = directive(directives_, "realm");
    const std::string nonce = directive(directives_, "nonce");
    const std::string digestUri = params_.service + "/" + params_.host;

    // A1 is the raw 16-byte MD5 of user:realm:password followed by :nonce:cnonce, and HA1 is the
    // hex MD5 of A1.
    crypto::StreamDigestMD5 md5;
    md5 << params_.user << ':' << realm << ':' << params_.password;
    std::string a1 = md5.digest();
    a1 += ":" + nonce + ":" + cnonce;
    const std::string ha1 = md5Hex(md5, a1);
    crypto::wipe(a1);
    // The response hashes AUTHENTICATE:digest-uri, while the expected rspauth hashes :digest-uri.
    // Both use the same prefix, with nc fixed at 00000001 and qop auth.
    const std::string ha2 = md5Hex(md5, "AUTHENTICATE:" + digestUri);
    const std::string ha2s = md5Hex(md5, ":" + digestUri);
    const std::string common = ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:";
    const std::string response = md5Hex(md5, common + ha2);
    expectedRspauth_ = md5Hex(md5, common + ha2s);

    // Values the client chooses are escaped and server values are echoed with their escapes kept,
    // so no value can close its quoted string early.
    const std::string answer = "username=\"" + escaped(params_.user) + "\",realm=\"" + echoed(realm) + "\",nonce=\"" +
                               echoed(nonce) + "\",digest-uri=\"" + escaped(digestUri) +
                               "\",qop=auth,nc=00000001,cnonce=\"" + escaped(cnonce) + "\",response=\"" + response +
                               "\"";
    text = base64Encode(answer);
    // Step 1 means the next call must carry the rspauth.
    stepCount_ = 1;
    return kStepContinue;
}

}  // namespace vantrel::auth
