// Connected pairs of blocking sockets on the loopback interface, for the blocking-socket, key-exchange
// and test-client tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "libcommon/ext/socket_blocking.h"
#include "libcommon/os/event.h"

namespace qx_test {

using namespace std::chrono_literals;

// The local port of a bound socket.
inline unsigned short local_port(const qx::socket_base& Socket) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(Socket.get_handle(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("getsockname");
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A listener on an ephemeral port of Host.
inline qx::socket_base_ptr listener(const std::string& Host = "127.0.0.1", qx::domain Domain = qx::domain::e_ipv4,
                                    int Backlog = 16) {
    auto l = std::make_shared<qx::socket_base>();
    l->create(Domain, qx::socket_protocol::e_tcp);
    l->bind(Host, 0);
    l->listen(Backlog);
    return l;
}

// Both ends of one connection.
struct socket_pair {
    qx::socket_base_ptr client;
    qx::socket_base_ptr server;
};

inline socket_pair connected_pair(const std::string& Host = "127.0.0.1", qx::domain Domain = qx::domain::e_ipv4) {
    qx::event cancel(true);
    auto l = listener(Host, Domain);
    socket_pair pair;
    pair.client = std::make_shared<qx::socket_base>();
    pair.client->create(Domain, qx::socket_protocol::e_tcp);
    pair.client->connect(Host, local_port(*l), cancel, 5s);
    pair.server = l->accept(cancel, 5s);
    if (!pair.server) throw std::runtime_error("no connection accepted");
    return pair;
}

}  // namespace qx_test
