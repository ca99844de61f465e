// Address helpers: resolving listening addresses of both families, peer address texts, dumps.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_server.h"
#include "support/catch_qx.h"

namespace {

// Passes the stored length along, so the text also depends on resolve having set it to match the
// family.
std::string text_of(const qx::socket_address& a) { return qx::socket_utils::format_address(a.get(), a.length); }

// An empty host stands for the wildcard of the requested family, which is why it appears twice
// with different results. IPv6 texts have brackets to keep the port apart from the colons of the
// address.
TEST(SocketUtils, ResolvesNumericNamedAndWildcardHosts) {
    struct resolve_case {
        const char* host;
        int family;
        const char* text;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1:7000"},
        {"0.0.0.0", AF_INET, "0.0.0.0:7000"},
        {"", AF_INET, "0.0.0.0:7000"},
        {"localhost", AF_INET, "127.0.0.1:7000"},
        {"::1", AF_INET6, "[::1]:7000"},
        {"::", AF_INET6, "[::]:7000"},
        {"", AF_INET6, "[::]:7000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const qx::socket_address a = qx::socket_utils::resolve(c.host, 7000, c.family, SOCK_STREAM);
        EXPECT_EQ(a.family(), c.family);
        // The length must be that of the family's own structure, not of a larger storage, since it
        // is passed on with the address.
        EXPECT_EQ(a.length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(text_of(a), c.text);
    }
    // The address comes back in network byte order, hence htonl on the expected value.
    EXPECT_EQ(qx::socket_utils::get_ipaddress("localhost", AF_INET, SOCK_STREAM), htonl(INADDR_LOOPBACK));
}

// The .invalid top-level domain is reserved and never exists, so the lookup fails for both
// families whatever the resolver is.
TEST(SocketUtils, AHostThatResolvesToNothingFails) {
    for (int family : {AF_INET, AF_INET6}) {
        const qx::qxls_exception e = qx::test::catch_qx(
            [&] { (void)qx::socket_utils::resolve("no-such-host.invalid", 1, family, SOCK_STREAM); });
        EXPECT_NE(e.code(), 0) << family;
        // The message has to name the host, so a wrong setting can be found from the log.
        EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos) << e.what();
        // Searching backwards from position 0 can match only at the start, so this checks for a
        // prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Internal:", 0), 0u) << e.what();
    }
    // An IPv6 literal has no IPv4 address: never the wildcard instead.
    EXPECT_NE(qx::test::catch_qx([] { (void)qx::socket_utils::get_ipaddress("::1", AF_INET, SOCK_STREAM); }).code(), 0);
}

// Ports are stored in network order and must be printed in host order, as with 40000 and 8080
// here.
TEST(SocketUtils, PeerAddressesAreFormattedByFamily) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40000);
    inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
    EXPECT_EQ(qx::socket_utils::format_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "10.0.0.5:40000");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8080);
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    EXPECT_EQ(qx::socket_utils::format_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[2001:db8::7]:8080");
    // An IPv4 address mapped into IPv6 is shown as plain IPv4, without brackets. The port is still
    // the 8080 set above.
    inet_pton(AF_INET6, "::ffff:10.0.0.5", &v6.sin6_addr);
    EXPECT_EQ(qx::socket_utils::format_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "10.0.0.5:8080");

    // A short or unknown address gives no text rather than reading past it.
    EXPECT_EQ(qx::socket_utils::format_address(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in)), "");
    EXPECT_EQ(qx::socket_utils::format_address(nullptr, 0), "");
}

TEST(SocketUtils, DumpsAreCappedAndNamesAreTheSystemsOwn) {
    // Must be longer than max_dump, or the cap would not be reached. The 10-byte case then shows
    // that shorter data keeps its full length.
    const qx::bytes big(5000, 0x41);
    EXPECT_EQ(qx::socket_utils::dump_prefix(big).size(), qx::socket_utils::max_dump);
    EXPECT_EQ(qx::socket_utils::dump_prefix(qx::bytes(10, 1)).size(), 10u);
    EXPECT_TRUE(qx::socket_utils::dump_prefix({}).empty());

    char host[256] = {};
    // One byte is held back so the zero-filled array stays terminated even if the name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(qx::socket_utils::get_hostname(), host);
    char domain[256] = {};
    ASSERT_EQ(getdomainname(domain, sizeof domain - 1), 0);
    EXPECT_EQ(qx::socket_utils::get_domainname(), domain);
}

}  // namespace

namespace {

// Times are passed in rather than read from the clock, so ten seconds of behaviour are checked
// without sleeping.
TEST(LogLimiter, LetsABurstThroughPerWindowAndCountsTheRest) {
    using clock = qx::log_limiter::clock;
    qx::log_limiter limiter(3, std::chrono::seconds(10));
    const clock::time_point t0 = clock::now();
    // Lines at 0, 1 and 2 seconds use up the burst of three. The value in each result is the
    // number of lines dropped before it, here 0.
    for (int i = 0; i < 3; ++i) {
        const auto r = limiter.allow(t0 + std::chrono::seconds(i));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 0u);
    }
    // At 9 seconds the first window is still open, so all five are refused. At exactly 10 seconds
    // the next one starts.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.allow(t0 + std::chrono::seconds(9)).has_value());
    // A new window: the first line tells how many were dropped.
    const auto next = limiter.allow(t0 + std::chrono::seconds(10));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 5u);
    // The dropped count is reported once, so the second line of the new window is back to 0.
    EXPECT_EQ(*limiter.allow(t0 + std::chrono::seconds(11)), 0u);
}

}  // namespace

namespace {

// Idle means that now - last is strictly greater than period + grace: 70 seconds against 60 + 10
// is not idle, 71 is. A last of 0 is never idle, however large now is.
TEST(IdleLimit, IsTheAnnouncedPeriodPlusTheGrace) {
    struct idle_case {
        time_t last;
        // The sum needs a type wider than these. In the last row 255 + 10 is 265, equal to the
        // time passed, so not idle. Wrapped to 8 bits it would be 9 and the connection would be
        // dropped.
        std::uint8_t period, grace;
        time_t now;
        bool idle;
    } cases[] = {
        {0, 60, 10, 1000000, false},    // never active (a listener, a connector not yet connected)
        {1000, 60, 10, 1070, false},    // exactly period + grace
        {1000, 60, 10, 1071, true},     // one second more
        {1000, 60, 10, 1060, false},    // active once per announced period: never dropped
        {1000, 1, 1, 1002, false},
        {1000, 1, 1, 1003, true},
        {1000, 0, 10, 1011, true},
        {1000, 255, 10, 1265, false},
    };
    // The failure text converts the 8-bit values to int, since a stream would print them as
    // characters.
    for (const auto& c : cases)
        EXPECT_EQ(qx::socket_service::is_idle(c.last, c.period, c.grace, c.now), c.idle)
            << c.last << " " << int(c.period) << " " << int(c.grace) << " " << c.now;
}

}  // namespace
