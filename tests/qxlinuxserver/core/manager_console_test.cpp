// The manager console's command envelope over its real console server: a console's request is
// opened and answered, a request the console cannot read gets an answer that reports the error,
// and a console whose channel is off never listens.
#include "qxlinuxserver/core/manager_console.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/libcommon/ext/channel_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace qx_channel;

const station& admin() {
    static const station s = make_station("console admin password");
    return s;
}

class echo_console : public qx::manager_console {
public:
    explicit echo_console(qx::manager_console_services S) : manager_console(std::move(S)), keys_("Administrator authentication failed") {
        keys_.add(admin());
    }
    void authid_data(const qx::station_id& Id, qx::authid_type Type, bytes& Data) override {
        keys_.callback()(Id, Type, Data);
    }

protected:
    std::string dispatch(const qx::station_id& Id, const std::string& Request) override {
        if (Request == "unknown") return manager_console::dispatch(Id, Request);
        return "echo " + Request;
    }

private:
    key_source keys_;
};

TEST(manager_console_concurrency, commands_are_opened_answered_and_errors_reported) {
    dh_pool dh;
    echo_console console({socket_unit(), true, dh.pool});
    console.run(server_pass);
    tc::session s(10s);
    s.connect("127.0.0.1", static_cast<std::uint16_t>(console.get_transport().local_port()), admin().key,
              server_container().kparam);
    EXPECT_EQ(s.command("hello"), "echo hello");
    std::string error = s.command("unknown");
    std::erase_if(error, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_NE(error.find("\"code\":10"), std::string::npos) << error;
    EXPECT_EQ(s.command("again"), "echo again");
    console.close();
    console.close();
}

TEST(manager_console_concurrency, an_inactive_channel_never_listens) {
    dh_pool dh;
    qx::manager_console console({socket_unit(), false, dh.pool});
    console.run(server_pass);
    EXPECT_EQ(console.get_transport().local_port(), 0);
    console.close();
}

}  // namespace
