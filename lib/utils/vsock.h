#pragma once

#include "utils/unique_fd.h"
#include "utils/vstream.h"

namespace vantrel::utils {

// VStream over a connected TCP socket that it owns.
class VSock : public VStream {
public:
    VSock() = default;
    // Closes the socket as close() does.
    ~VSock() override;

    // SO_RCVTIMEO / SO_SNDTIMEO in whole seconds, rounded up; 0 means none.
    // Nothing happens without a socket.
    void setReadTimeout(int milliseconds) override;
    void setWriteTimeout(int milliseconds) override;
    // No byte buffered and none waiting in the system.
    bool isInputEmpty() override;
    // True when no socket is held or the descriptor is no longer a socket.
    bool isClosed() override;

    // Takes over a connected socket (a held one is closed first). True.
    virtual bool attach(UniqueFd socket);
    // Flushes, shuts the sending side down and closes the socket.
    virtual void close();

    int socket() const { return socket_.get(); }

protected:
    int readRaw(std::span<uint8_t> buffer) override;
    int writeRaw(std::span<const uint8_t> data) override;

    // Closes the held socket after shutdown(how); without flushing.
    void closeSocket(int how);
    UniqueFd& socketFd() { return socket_; }

private:
    void setTimeout(int option, int milliseconds);

    UniqueFd socket_;
};

}  // namespace vantrel::utils
