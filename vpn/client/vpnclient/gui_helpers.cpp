/*
 * Splits and rebuilds the server field's "host[:port]" text, checks that field while it is typed,
 * and turns tunnel codes, states and errno values into messages. Two regular expressions, each
 * built once in a function-local static, are shared: the loose serverPattern by hostPart and
 * portPart, and the strict anchored fieldPattern by VpnServerValidator's validate and fixup. Every
 * message goes through QCoreApplication::translate in the context "QObject" at call time, so a
 * change of language applies to the next call. The rest prepares text for display: break
 * opportunities in long runs, and a fixed-pitch font for <pre> blocks.
 */
#include "client/vpnclient/gui_helpers.h"

#include <arpa/inet.h>

#include <cerrno>

#include <QApplication>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRegularExpression>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/tap_device.h"
#include "utils/inet_address.h"
#include "vpncmgr/config_files.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpnclient {
namespace {

// Must equal the context of the QT_TRANSLATE_NOOP rows below; with any other context no
// translation is found and the English text is shown.
constexpr char kContext[] = "QObject";
// "Unable to register VPN connection": the service could not use the VPN adapter.
constexpr int kErrorRegisterConnection = 104;
constexpr int kMaxPort = 65535;

// One row of kErrorTexts: a tunnel status code and its untranslated English text, which is
// translated only when looked up.
struct ErrorRow {
    int code;
    const char* text;
};

// The GUI's own texts; 142 and 199 differ from the tunnel's.
constexpr ErrorRow kErrorTexts[] = {
    {10, QT_TRANSLATE_NOOP("QObject", "Connection established successfully")},
    {104, QT_TRANSLATE_NOOP("QObject", "Unable to register VPN connection")},
    {105, QT_TRANSLATE_NOOP("QObject", "Unable to add route")},
    {106, QT_TRANSLATE_NOOP("QObject", "Call to VVpnSecretStartSending() failed")},
    {107, QT_TRANSLATE_NOOP("QObject", "Call to VVpnSecretStopSending() failed")},
    {137, QT_TRANSLATE_NOOP("QObject", "Protocol version of the VPN client is too low")},
    {138, QT_TRANSLATE_NOOP("QObject", "Protocol version of the VPN server is too low")},
    {139, QT_TRANSLATE_NOOP("QObject", "Unable to negotiate VPN protocol version")},
    {140, QT_TRANSLATE_NOOP("QObject", "Operation aborted")},
    {142, QT_TRANSLATE_NOOP("QObject", "Connection closed")},
    {144, QT_TRANSLATE_NOOP("QObject", "The response received is not 'OK'")},
    {145, QT_TRANSLATE_NOOP("QObject", "Operation timeout")},
    {146, QT_TRANSLATE_NOOP("QObject", "An unexpected network error. Try to reconnect.")},
    {149, QT_TRANSLATE_NOOP("QObject", "Incorrect length of the message")},
    {152, QT_TRANSLATE_NOOP("QObject", "Invalid order of the old cipher")},
    {161, QT_TRANSLATE_NOOP("QObject", "Authentication failed")},
    {165, QT_TRANSLATE_NOOP("QObject", "The VPN server is not responding")},
    {166, QT_TRANSLATE_NOOP("QObject", "Connection refused by server")},
    {167, QT_TRANSLATE_NOOP("QObject", "Unable to establish data tunnel (UDP traffic is probably blocked)")},
    {191, QT_TRANSLATE_NOOP("QObject", "Unable to resolve server name")},
    {192, QT_TRANSLATE_NOOP("QObject", "Call to socket() failed")},
    {193, QT_TRANSLATE_NOOP("QObject", "Unable to connect to VPN server")},
    {194, QT_TRANSLATE_NOOP("QObject", "The message buffer is too small")},
    {199, QT_TRANSLATE_NOOP("QObject", "A problem with VPN server's certificate has occurred")},
    {215, QT_TRANSLATE_NOOP("QObject", "Out of memory")},
    {226, QT_TRANSLATE_NOOP("QObject", "Connection from your IP address already exists on the VPN server")},
    {255, QT_TRANSLATE_NOOP("QObject", "Unknown error")},
};

QString translated(const char* text) { return QCoreApplication::translate(kContext, text); }

// Group 1 is everything before the first ":", and group 2 is up to five digits after it; the ":"
// is optional. "h:44x" and "a:b:443" do not match at all.
const QRegularExpression& serverPattern() {
    static const QRegularExpression pattern("^([^:]*):?([0-9]{0,5})$");
    return pattern;
}

// Unlike serverPattern, it limits the host to letters, digits, "." and "-", and the port group
// keeps its ":", so "vpn:" matches with captured(2) == ":".
const QRegularExpression& fieldPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("([0-9a-zA-Z\\.\\-]*)(:[0-9]{0,5})?"));
    return pattern;
}

}  // namespace

// With no match the whole text is the host: "h:123456" stays "h:123456".
QString hostPart(const QString& server) {
    const QRegularExpressionMatch match = serverPattern().match(server);
    return match.hasMatch() ? match.captured(1) : server;
}

// For example, "h:443" gives 443, "h:" and "h" give 4090, and "h:70000" gives kRefusedPort rather
// than 70000 - 65536 = 4464.
int portPart(const QString& server) {
    const QRegularExpressionMatch match = serverPattern().match(server);
    if (!match.hasMatch() || match.captured(2).isEmpty()) return kDefaultServerPort;
    const int port = match.captured(2).toInt();  // at most five digits: no overflow
    return port >= 1 && port <= kMaxPort ? port : kRefusedPort;
}

// Leaving out 4090 keeps the result readable back: for a host without ":", hostPart and portPart
// return the same host and port.
QString hostPortText(const QString& host, int port) {
    if (port == kDefaultServerPort) return host;
    return host + QLatin1Char(':') + QString::number(port);
}

// A run is a stretch without whitespace, and whitespace is copied as it is. In a run longer than
// kLongRun, a zero-width space follows each separator and each 16th code unit since the last
// break, but never the run's last character. So 40 "c" give 16, break, 16, break, 8, while a
// 32-character run is copied unchanged.
QString wrappableText(const QString& text) {
    constexpr qsizetype kLongRun = 32;
    constexpr qsizetype kPiece = 16;
    const QChar zeroWidthSpace(0x200B);
    QString out;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text.at(end).isSpace()) ++end;
        if (end - start <= kLongRun) {
            out += text.mid(start, end - start);
        } else {
            qsizetype piece = 0;
            // piece counts UTF-16 code units; when a high surrogate reaches 16, the break waits
            // one unit for its low surrogate.
            for (qsizetype i = start; i < end; ++i) {
                const QChar c = text.at(i);
                out += c;
                ++piece;
                // Never between the two halves of a surrogate pair.
                const bool pairGoesOn = c.isHighSurrogate() && i + 1 < end;
                if (i + 1 < end && !pairGoesOn && (QStringView(u".-_:/").contains(c) || piece >= kPiece)) {
                    out += zeroWidthSpace;
                    piece = 0;
                }
            }
        }
        // The spaces up to the next run.
        start = end;
        while (start < text.size() && text.at(start).isSpace()) out += text.at(start++);
    }
    return out;
}

// Falls back in three steps: the system fixed font, then any installed fixed-pitch family, then
// the application's font.
QFont fixedPitchFont() {
    // The family is put inside single quotes in withFixedPitchPre's CSS, so it must not contain an
    // apostrophe.
    const auto fixed = [](const QFont& font) {
        // The family must be one that CSS can name, and truly fixed once
        // resolved (a missing family falls back to another).
        return !font.family().contains(QLatin1Char('\'')) && QFontInfo(font).fixedPitch();
    };
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (fixed(font)) return font;
    // Each preferred family that is found is moved to the front in turn, so the last installed one
    // in the list is tried first.
    QStringList families = QFontDatabase::families();
    // Families made for the screen first, then any other.
    for (const char* preferred : {"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", "Noto Mono"}) {
        if (families.removeAll(QString::fromLatin1(preferred)) > 0) families.prepend(QString::fromLatin1(preferred));
    }
    for (const QString& family : families) {
        if (!QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family)) continue;
        QFont candidate(family);
        // The candidate keeps the system fixed font's point size.
        candidate.setPointSizeF(font.pointSizeF());
        if (fixed(candidate)) return candidate;
    }
    return QApplication::font();
}

// Without "<pre>" the html is returned unchanged and no font search is done; only the exact tag is
// replaced, so a "<pre" with attributes stays as it is.
QString withFixedPitchPre(const QString& html) {
    if (!html.contains(QLatin1String("<pre>"))) return html;
    const QString pre = QStringLiteral("<pre style=\"font-family:'%1';\">").arg(fixedPitchFont().family());
    return QString(html).replace(QLatin1String("<pre>"), pre);
}

// Reads the first two bytes of status.port as a network-order 16-bit value: the bytes 0x01 0xBB
// give 443. strnlen stops at the field's end, so a server text without a terminator is taken whole
// but never read past.
QString statusServerText(const VpnStatus& status) {
    uint16_t networkPort = 0;
    std::memcpy(&networkPort, &status.port, sizeof networkPort);
    const std::size_t length = ::strnlen(status.server, sizeof status.server);
    return hostPortText(QString::fromUtf8(status.server, static_cast<qsizetype>(length)), ntohs(networkPort));
}

// Both folder helpers return an empty QString when the vpncmgr lookup fails, and decode the path
// with the local 8-bit encoding.
QString userDataDir() {
    std::string folder;
    if (!vpncmgr::userDir(folder)) return QString();
    return QString::fromLocal8Bit(folder.c_str());
}

QString adminDir() {
    std::string folder;
    if (!vpncmgr::VpnConfig::configDir(folder)) return QString();
    return QString::fromLocal8Bit(folder.c_str());
}

QString appTitleText() { return QCoreApplication::translate("QObject", "Vantrel VPN Client"); }

QString serviceNotRunningText() {
    return QCoreApplication::translate("QObject", "The Vantrel VPN Client Service is not running.");
}

QString rtFailText(const QString& operation) { return QStringLiteral("RT_Fail from '%1()'").arg(operation); }

// The common errnos have a phrase of their own. Any other gives "system error" with the errno's
// name, or with its number when strerrorname_np knows no name.
QString systemErrorText(int error) {
    const char* text = nullptr;
    switch (error) {
        case ENOENT:
        case ENOTDIR: text = QT_TRANSLATE_NOOP("QObject", "it does not exist"); break;
        case EACCES:
        case EPERM: text = QT_TRANSLATE_NOOP("QObject", "permission denied"); break;
        case EISDIR: text = QT_TRANSLATE_NOOP("QObject", "it is a folder, not a file"); break;
        case EINVAL: text = QT_TRANSLATE_NOOP("QObject", "it is not a regular file"); break;
        case ELOOP: text = QT_TRANSLATE_NOOP("QObject", "it is a symbolic link"); break;
        case EFBIG: text = QT_TRANSLATE_NOOP("QObject", "the file is too large"); break;
        case ENOSPC:
        case EDQUOT: text = QT_TRANSLATE_NOOP("QObject", "the disk is full"); break;
        case EROFS: text = QT_TRANSLATE_NOOP("QObject", "the file system is read-only"); break;
        case EWOULDBLOCK: text = QT_TRANSLATE_NOOP("QObject", "another session of yours keeps it locked"); break;
        case ENOEXEC: text = QT_TRANSLATE_NOOP("QObject", "it is not a program"); break;
        default: break;
    }
    if (text) return QCoreApplication::translate("QObject", text);
    // The name (EIO, ENOMEM) reads the same in every language.
    const char* name = ::strerrorname_np(error);
    return QCoreApplication::translate("QObject", "system error %1")
        .arg(name ? QString::fromLatin1(name) : QString::number(error));
}

// For example, stateText(5, 161) gives "Authentication failed". stateText(5, 9999) gives "Unknown
// error" from vpnErrorText, without the period of the default case that stateText(3, 161) reaches.
QString stateText(int state, int error, const std::string& refusedServer) {
    switch (state) {
        case 5:
        case 6:
            // The service says no more of an adapter it cannot use (deleted
            // under the connection, say) than this code: the text names the
            // adapter and how it comes back.
            if (error == kErrorRegisterConnection) {
                // For code 104 the table text is extended with the default adapter name, which
                // fills both %2 placeholders.
                return QCoreApplication::translate("QObject",
                                                   "%1: the VPN adapter %2 is missing or cannot be used; an "
                                                   "administrator makes it again with \"systemctl restart "
                                                   "vantrel-adapter@%2\"")
                    .arg(vpnErrorText(error), QLatin1String(platform::kDefaultAdapterName));
            }
            return vpnErrorText(error);
        case 7:
        // refusedServer is read only in these two states; for 5 and 6 it is ignored.
        case kResultServiceUnreachable: {
            // The link is down because the user refused the control
            // server's certificate, not because the service is away.
            if (!refusedServer.empty()) {
                // A second start only opens this instance's window: the
                // question comes again only after this one has ended.
                return QCoreApplication::translate("QObject",
                                                   "The certificate of the control server '%1' was refused. To be "
                                                   "asked again, choose Exit in the menu of the tray icon and start "
                                                   "Vantrel VPN Client again.")
                    .arg(QString::fromStdString(refusedServer));
            }
            return serviceNotRunningText();
        }
        case kResultCallFailed:
            return QCoreApplication::translate("QObject",
                                               "Internal error in communication with the Vantrel VPN Client Service.");
        default: return QCoreApplication::translate("QObject", "Unknown error.");
    }
}

// A linear search of the 27 rows, where the first row with the code wins. The rows are only marked
// with QT_TRANSLATE_NOOP, so the translation happens here, on each call.
QString vpnErrorText(int code) {
    for (const ErrorRow& row : kErrorTexts) {
        if (row.code == code) return translated(row.text);
    }
    return QCoreApplication::translate("QObject", "Unknown error");
}

int vpnErrorCodeCount() { return static_cast<int>(std::size(kErrorTexts)); }

// Gives -1 for an index outside 0 to vpnErrorCodeCount() - 1; no code in the table is negative.
int vpnErrorCodeAt(int index) { return index >= 0 && index < vpnErrorCodeCount() ? kErrorTexts[index].code : -1; }

VpnServerValidator::VpnServerValidator(QObject* parent) : QValidator(parent) {}

// Checks in this order: the characters and form (Invalid), a port above 65535 (Invalid) or below 1
// (Intermediate), a "-" at either end of the host, then the service's own host check. An empty
// host skips that check, so "" and "vpn:" are Acceptable. pos is never changed.
QValidator::State VpnServerValidator::validate(QString& input, int& pos) const {
    Q_UNUSED(pos);
    const QRegularExpressionMatch match = fieldPattern().match(input);
    if (!match.hasMatch()) return Invalid;
    const QString host = match.captured(1);
    const QString port = match.captured(2).mid(1);  // without the ":"
    if (!port.isEmpty()) {
        // The port has at most five digits, so toInt cannot overflow; "00000" gives 0 and is
        // Intermediate.
        const int value = port.toInt();
        if (value > kMaxPort) return Invalid;
        if (value < 1) return Intermediate;
    }
    if (host.startsWith(QLatin1Char('-')) || host.endsWith(QLatin1Char('-'))) return Intermediate;
    // What the service would refuse ("010.0.0.1", "1.2.3", "a..b") may still
    // be on its way to an address or a name.
    if (!host.isEmpty() && utils::hostText(host.toStdString()) == utils::HostText::kInvalid) return Intermediate;
    return Acceptable;
}

// Keeps each character only while the text built so far still matches fieldPattern: "vp
// n.ex_ample:44a3" loses " ", "_" and "a" and becomes "vpn.example:443". A second ":" is dropped
// in the same way.
void VpnServerValidator::fixup(QString& input) const {
    QString built;
    for (const QChar c : input) {
        built.append(c);
        if (!fieldPattern().match(built).hasMatch()) built.chop(1);
    }
    input = built;
}

}  // namespace vantrel::vpnclient
