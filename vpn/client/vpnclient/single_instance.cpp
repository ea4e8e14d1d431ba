#include "client/vpnclient/single_instance.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/vpnclient/ut/debug_object.h"

namespace vantrel::vpnclient {

namespace {

// A message travels as its length (4 bytes, big-endian) and its UTF-8 bytes;
// the receiver confirms it with one byte.
constexpr char kAck = '\x06';
constexpr qsizetype kHeaderBytes = 4;

// Makes `folder` (mode 0700) or accepts an existing one only when it is a
// real folder of this user that nobody else may enter.
bool safeFolder(const QByteArray& folder) {
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(folder.constData(), 0700) != 0) return false;
    return true;
}

bool peerIsUid(QLocalSocket* socket, uid_t uid) {
    struct ucred cred {};
    socklen_t length = sizeof(cred);
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return false;
    }
    return cred.uid == uid;
}

}  // namespace

SingleInstance::SingleInstance(const QString& id, QObject* parent)
    : QObject(parent), id_(id), allowedUid_(::getuid()) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    QByteArray folder;
    if (runtime && runtime[0] == '/') {
        folder = QByteArray(runtime) + "/vantrel";
    } else {
        folder = "/tmp/vantrel-" + QByteArray::number(static_cast<qulonglong>(::getuid()));
    }
    if (!safeFolder(folder)) return {};
    return QFile::decodeName(folder);
}

QString SingleInstance::socketPath() const {
    if (id_.isEmpty()) return {};
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) return {};
    return folder + "/" + id_ + ".socket";
}

bool SingleInstance::sendMessage(const QString& message, int timeoutMs) {
    const QByteArray body = message.toUtf8();
    const QString path = socketPath();
    if (path.isEmpty() || static_cast<std::size_t>(body.size()) > kMaxMessageBytes) return false;
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
    QByteArray frame(kHeaderBytes, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
    frame += body;
    socket.write(frame);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kAck;
}

bool SingleInstance::initialize() {
    if (server_ && server_->isListening()) return true;
    const QString path = socketPath();
    if (path.isEmpty()) return false;
    if (!server_) {
        server_ = new QLocalServer(this);
        // Bound in place (Qt's access options bind elsewhere and rename over
        // the path, which would take the name from a running instance); the
        // folder is 0700 already, and the socket is made 0600 below.
        server_->setSocketOptions(QLocalServer::NoOptions);
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    }
    if (!server_->listen(path)) {
        if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
        // Someone answers there: not ours to take over.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(200)) return false;
        // A socket file left by an instance that ended.
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) return false;
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return true;
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsUid(socket, allowedUid_)) {
            ut::CDebugObject::instance().error("single instance: a peer of another user refused");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // A peer that connects and never finishes its message is dropped.
        QTimer::singleShot(readTimeoutMs_, socket, [socket] { socket->abort(); });
        if (socket->bytesAvailable() > 0) onReadyRead(socket);
    }
}

void SingleInstance::onReadyRead(QLocalSocket* socket) {
    if (socket->property("done").toBool()) {
        socket->readAll();
        return;
    }
    if (socket->bytesAvailable() < kHeaderBytes) return;
    char header[kHeaderBytes];
    socket->peek(header, kHeaderBytes);
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length > kMaxMessageBytes) {
        ut::CDebugObject::instance().error("single instance: a message of %u bytes refused", length);
        socket->setProperty("done", true);
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < kHeaderBytes + static_cast<qint64>(length)) return;
    socket->read(header, kHeaderBytes);
    const QString message = QString::fromUtf8(socket->read(length));
    socket->setProperty("done", true);
    // Delivered first, so that a confirmed message has been handled.
    emit messageReceived(message);
    socket->write(&kAck, 1);
    socket->flush();
}

}  // namespace vantrel::vpnclient
