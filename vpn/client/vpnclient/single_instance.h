#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

// One running tray program per user: the first instance listens on a local
// socket in the user's runtime folder, later starts hand it a short text and
// end. Only the user may talk to it: the socket lies in a folder of mode 0700
// that the user owns, the socket itself is 0600, and every peer's uid is
// checked (SO_PEERCRED) before a byte is read. Messages are bounded.
namespace vantrel::vpnclient {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The most UTF-8 bytes a message may have; a longer one is refused.
    static constexpr std::size_t kMaxMessageBytes = 1024;
    // How long a connected peer may take to send its message.
    static constexpr int kReadTimeoutMs = 5000;

    // `id` names the socket ("tvxgui" -> <runtime folder>/tvxgui.socket);
    // an empty id never finds nor becomes a running instance.
    explicit SingleInstance(const QString& id, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder for the socket: $XDG_RUNTIME_DIR/vantrel when
    // that is set, else /tmp/vantrel-<uid>. Made 0700; empty when it exists
    // but is not a folder of this user with no access for others.
    static QString runtimeFolder();
    QString socketPath() const;

    // Hands `message` to the running instance; true once it confirmed the
    // receipt within `timeoutMs`. False for no instance, a message longer than
    // kMaxMessageBytes, or a time-out.
    bool sendMessage(const QString& message, int timeoutMs);

    // Starts listening: later starts find this instance. A socket left by an
    // instance that no longer runs is replaced. False when the folder is not
    // safe or the socket cannot be made.
    bool initialize();
    bool isListening() const;

    // The uid whose peers are accepted (the process's real uid).
    void setAllowedUidForTest(uid_t uid) { allowedUid_ = uid; }
    // How long a peer may take (kReadTimeoutMs by default).
    void setReadTimeoutForTest(int ms) { readTimeoutMs_ = ms; }

signals:
    void messageReceived(const QString& message);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);

    QString id_;
    uid_t allowedUid_;
    int readTimeoutMs_ = kReadTimeoutMs;
    QLocalServer* server_ = nullptr;
};

}  // namespace vantrel::vpnclient
