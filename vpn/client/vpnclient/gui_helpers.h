#pragma once

#include <QFont>
#include <QString>
#include <QValidator>

#include <cstdint>
#include <string>

#include "client/vpnclient/gui_status.h"

// Helpers several windows share: the server field's host and port, the
// display text of a server, the folders the start-up log reports, and the
// texts for a failed connection, translated in the context "QObject".
namespace vantrel::vpnclient {

inline constexpr int kDefaultServerPort = 4090;
// What portPart gives for a port outside 1-65535: refused, never wrapped
// into 16 bits.
inline constexpr int kRefusedPort = 0;

// The host before an optional ":port" (the whole text when it does not have
// the form host[:digits]).
QString hostPart(const QString& server);
// The port after the ":" (up to five digits), 4090 without one or when the
// text does not have the form; kRefusedPort for 0 or above 65535.
int portPart(const QString& server);
// The host alone for port 4090, else "host:port".
QString hostPortText(const QString& host, int port);
// hostPortText of the status's server (UTF-8) and its port (network order).
QString statusServerText(const VpnStatus& status);

// `text` with a break opportunity (U+200B, zero width) in every run of more
// than 32 characters without a space: after each ".", "-", "_", ":" and "/"
// and after every 16 characters without one. A long server name then wraps
// in a narrow balloon instead of losing a piece; shorter text stays as it is.
QString wrappableText(const QString& text);

// The user's folder ($XDG_CONFIG_HOME/Vantrel/VpnClient) and the folder of
// persistent.cfg; empty when unknown.
QString userDataDir();
QString adminDir();

// The text for an effective state: the tunnel code's text for 5 and 6, the
// service's absence for 7 and 1003 (or, when `refusedServer` is not empty,
// that the user refused that control server's certificate:
// refusedControlServer() of host_confirmation.h), a failed call for 1002,
// else "Unknown error.".
QString stateText(int state, int error, const std::string& refusedServer = std::string());
// The GUI's text for a tunnel status code; "Unknown error" outside its table.
QString vpnErrorText(int code);
// The number of codes vpnErrorText knows and the n-th of them.
int vpnErrorCodeCount();
int vpnErrorCodeAt(int index);

// The program's title "Vantrel VPN Client", translated (context "QObject").
QString appTitleText();

// "The Vantrel VPN Client Service is not running."
QString serviceNotRunningText();
// The GUI debug log's line for a failed call (1002): "RT_Fail from '%1()'".
QString rtFailText(const QString& operation);

// Why a file or program could not be used, for the end of a sentence
// ("...: %1"): the errno `error` in the user's language (context "QObject"),
// "system error" and the errno's name for the rarer ones.
QString systemErrorText(int error);

// A font whose characters all have one width, for texts laid out in
// columns: the system's fixed font when it truly is one once resolved, else
// an installed family that is; the application's font when none is.
QFont fixedPitchFont();
// `html` with each plain "<pre>" asking for fixedPitchFont's family.
QString withFixedPitchPre(const QString& html);

// The server field: host characters [0-9a-zA-Z.-] and an optional ":" with
// up to five digits. Intermediate while the host starts or ends with "-",
// is neither a dotted quad nor a host name as the service reads them
// (utils::hostText: "010.0.0.1", "1.2.3", "a..b"), or the port is 0;
// invalid for a port above 65535.
class VpnServerValidator : public QValidator {
    Q_OBJECT
public:
    explicit VpnServerValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};

}  // namespace vantrel::vpnclient
