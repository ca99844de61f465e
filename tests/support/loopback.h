// Plain loopback TCP for tests and benchmarks: listeners on a port the kernel picks, blocking
// connections and whole-buffer transfers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qx::test {

inline sockaddr_in loopback_address(std::uint16_t Port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    return a;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, which goes to Port; Flags adds
// socket type flags such as SOCK_NONBLOCK. -1 on failure.
inline int loopback_listener(int Backlog, std::uint16_t& Port, int Flags = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | Flags, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback_address();
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, Backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    Port = ntohs(a.sin_port);
    return fd;
}

// A blocking connection to 127.0.0.1:Port (TCP_NODELAY set when NoDelay), or -1.
inline int loopback_connect(std::uint16_t Port, bool NoDelay = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    if (NoDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in a = loopback_address(Port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something takes connections on 127.0.0.1:Port.
inline bool loopback_port_open(std::uint16_t Port) {
    const int fd = loopback_connect(Port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Sends (or with Receive, reads) exactly Size bytes; false once the peer closed or a call failed.
inline bool transfer_all(int Fd, unsigned char* Data, std::size_t Size, bool Receive) {
    for (std::size_t done = 0; done < Size;) {
        const ssize_t n = Receive ? ::recv(Fd, Data + done, Size - done, 0) : ::send(Fd, Data + done, Size - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qx::test
