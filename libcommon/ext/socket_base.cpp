// Payload checksum and the address helpers.
#include "libcommon/ext/socket_base.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "libcommon/tools/crashcontrol.h"

namespace qx {

std::uint64_t payload_crc(const unsigned char* data, std::size_t size) {
    // crc32_z takes the whole length; a 32-bit count would wrap for payloads of 4 GiB and more.
    const uLong initial = crc32_z(0L, Z_NULL, 0);
    // An empty payload has the checksum's start value, 0, and data is not touched, so it may be
    // null.
    if (size == 0) return initial;
    // uLong is 64 bits wide on 64-bit Linux; the value itself fits in 32.
    return static_cast<std::uint32_t>(crc32_z(initial, data, size));
}

namespace {

// Frees the whole chain from its head, so entries found inside a list must not outlive the
// addrinfo_list that owns it.
struct addrinfo_free {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_free>;

// A resolver failure as an internal error whose code is getaddrinfo's result.
[[noreturn, gnu::noinline]] void throw_resolver(int rc, const std::string& host, std::string_view file, int line) {
    std::string text = gai_strerror(rc);
    text += " (" + host + ")";
    throw qxls_exception(qxls_exception::converter(e_internal, text), rc, crashcontrol::backtrace(3, 2), file, line);
}

addrinfo_list lookup(const std::string& host, int family, int type) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = type;
    addrinfo* list = nullptr;
    // No service is passed, so the returned addresses carry port 0 and the caller has to fill in
    // the port.
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) throw_resolver(rc, host, QX_FILE, __LINE__);
    addrinfo_list out(list);
    if (out == nullptr) throw_resolver(EAI_NONAME, host, QX_FILE, __LINE__);
    return out;
}

// The first entry of Family; a host that has none resolves to nothing.
const addrinfo* first_of(const addrinfo_list& list, int family, const std::string& host) {
    // The list may mix families when the lookup was not restricted to one, so entries are filtered
    // here. No match throws; the result is never null.
    for (const addrinfo* p = list.get(); p != nullptr; p = p->ai_next)
        if (p->ai_family == family && p->ai_addr != nullptr) return p;
    throw_resolver(EAI_NONAME, host, QX_FILE, __LINE__);
}

}  // namespace

// The family argument only steers the lookup; the entry taken is an IPv4 one in any case. The
// value is already in network byte order and goes into sin_addr without htonl.
std::uint32_t socket_utils::get_ipaddress(const std::string& host, int family, int type) {
    const addrinfo_list list = lookup(host, family, type);
    const addrinfo* entry = first_of(list, AF_INET, host);
    return reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
}

socket_address socket_utils::resolve(const std::string& host, int port, int family, int type) {
    socket_address out;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        out.length = sizeof(sockaddr_in6);
        if (host.empty()) {
            a->sin6_addr = in6addr_any;
        } else {
            // getaddrinfo also takes numeric forms with a scope ("fe80::1%eth0") without a lookup.
            const addrinfo_list list = lookup(host, AF_INET6, type);
            const addrinfo* entry = first_of(list, AF_INET6, host);
            // Copies the whole structure, which keeps the scope id of a link-local address but
            // also brings port 0. The port therefore has to be written after this copy.
            std::memcpy(a, entry->ai_addr, sizeof(sockaddr_in6));
        }
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        return out;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    out.length = sizeof(sockaddr_in);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (host.empty()) {
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        const in_addr_t numeric = inet_addr(host.c_str());
        // INADDR_NONE stands both for "not numeric" and for the all-ones broadcast address. Both
        // go on to the lookup, which accepts numeric text too, so the broadcast address still
        // resolves.
        a->sin_addr.s_addr = numeric != INADDR_NONE ? numeric : get_ipaddress(host, AF_INET, type);
    }
    return out;
}

std::string socket_utils::format_address(const sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) return std::string();
    // The length is checked before the cast, so a truncated address yields an empty string rather
    // than a read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        const std::string port = std::to_string(ntohs(a->sin6_port));
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            // A mapped address holds the IPv4 address in the last 4 of its 16 bytes.
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        // The brackets keep the port apart from the colons of the address.
        return "[" + std::string(text) + "]:" + port;
    }
    return std::string();
}

bytes socket_utils::dump_prefix(const bytes& data, std::size_t limit) {
    return dump_prefix(data.data(), data.size(), limit);
}

bytes socket_utils::dump_prefix(const unsigned char* data, std::size_t size, std::size_t limit) {
    return bytes(data, data + (size < limit ? size : limit));
}

// Example with a burst of 3: five calls in one window return 0, 0, 0, empty, empty; the first call
// after the window returns 2. A returned 0 still means the line may be logged, so callers test
// whether there is a value, not the number.
std::optional<unsigned long> log_limiter::allow(clock::time_point Now) {
    qx::lock_guard lock(lock_);
    // The window is not on a fixed grid: it opens with the first call after the previous one ran
    // out. used_ of 0 covers the very first call, when start_ holds no real time yet.
    if (used_ == 0 || Now - start_ >= window_) {
        start_ = Now;
        used_ = 0;
    }
    if (used_ >= burst_) {
        ++dropped_;
        return std::nullopt;
    }
    ++used_;
    const unsigned long dropped = dropped_;
    // Cleared only when a line passes, so the count survives the window change and each dropped
    // line is reported once.
    dropped_ = 0;
    return dropped;
}

std::string socket_utils::get_hostname() {
    char name[65] = {};  // one zero more than the longest name the call fills in
    if (gethostname(name, 64) != 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    return name;
}

std::string socket_utils::get_domainname() {
    char name[65] = {};
    // This is the kernel's NIS domain name, not the DNS domain of the host.
    if (getdomainname(name, 64) != 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    return name;
}

}  // namespace qx
