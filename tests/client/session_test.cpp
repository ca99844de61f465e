// The test client against a scripted server over loopback: the connect blocks, the key exchange
// through the blocking accept, then agent messages, mail and console commands framed and sealed
// as the server's channels read and write them. Also the client program's peer subcommands.
#include "tests/client/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_connector.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "tests/client/admin_file.h"
#include "tests/client/key_file.h"
#include "tests/libcommon/ext/blocking_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qx::bytes;
namespace tc = qx::test_client;

constexpr const char* server_pass = "scripted server password";
constexpr const char* client_pass = "client password";

struct server_container {
    bytes id, kparam, kkp;
};
const server_container& server_kkp() {
    static const server_container c = [] {
        server_container s;
        std::tie(s.id, s.kparam, s.kkp) = qx::server_crypto::gen_kkp(server_pass);
        return s;
    }();
    return c;
}

// One connection at a time, served on its own thread until the client goes.
class scripted_server {
public:
    explicit scripted_server(bytes ClientKParam) : client_kparam_(std::move(ClientKParam)), listener_(qx_test::listener()) {
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server() {
        stop_.signal();
        thread_.join();
    }

    unsigned short port() const { return qx_test::local_port(*listener_); }
    void queue_mail(const std::string& Body) {
        std::lock_guard lock(mutex_);
        mails_.push_back(Body);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<bytes> confirmed() {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void serve() {
        while (!stop_.is_signal()) {
            auto s = listener_->accept(stop_, 100ms);
            if (!s) continue;
            try {
                session(s);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                error_ = e.what();
            }
        }
    }

    bytes read(const qx::socket_base_ptr& S, std::size_t Size) {
        bytes b = qx::socket_reader(S, 1024, 5000ms, 1000ms).read(stop_, Size);
        if (b.size() != Size) throw std::runtime_error("closed");
        return b;
    }
    void write(const qx::socket_base_ptr& S, const bytes& Data) { qx::socket_writer(S, 5000ms, 1000ms).write_all(stop_, Data); }

    std::string open(const bytes& Payload, std::uint64_t DataSize, const std::uint8_t* Iv, const std::uint8_t* Hash) {
        bytes plain = qx::crypto::decrypt(key_, qx::auth_pass(server_pass), bytes(Iv, Iv + 16), Payload);
        plain.resize(DataSize, 0);
        if (!qx::crypto::compare_hash(plain, bytes(Hash, Hash + 64))) throw std::runtime_error("hash mismatch");
        return std::string(plain.begin(), plain.end());
    }

    // A message_header and payload sealed under the session key.
    void send_sealed(const qx::socket_base_ptr& S, const std::string& Body, const bytes& MessageId) {
        const bytes plain(Body.begin(), Body.end());
        const bytes iv = qx::crypto::get_iv();
        const bytes payload = qx::crypto::encrypt(key_, qx::auth_pass(server_pass), iv, plain);
        const bytes hash = qx::crypto::get_hash(plain);
        bytes header = qx::data_build<qx::message_header>::build();
        qx::data_view<qx::message_header> h(header);
        h->Size = payload.size();
        h->DataSize = plain.size();
        std::memcpy(h->MessageId, MessageId.data(), 16);
        std::memcpy(h->IV, iv.data(), 16);
        std::memcpy(h->Hash, hash.data(), 64);
        h->Crc = qx::payload_crc(payload.data(), payload.size());
        write(S, header);
        write(S, payload);
    }

    void session(const qx::socket_base_ptr& S) {
        bytes hello = read(S, sizeof(qx::connect_header));
        qx::data_view<qx::connect_header> ch(hello);
        const bytes station(ch->IDStation, ch->IDStation + 64);
        bytes confirm = qx::data_build<qx::connect_confirm>::build();
        qx::data_view<qx::connect_confirm>(confirm)->Keepalive = 60;
        write(S, confirm);
        qx::socket_connector(S, 5000ms, 1000ms).accept(stop_, station, server_kkp().kkp, qx::secure_string(server_pass),
                                                      [this](const bytes&, qx::authid_type Type, bytes& Data) {
                                                          if (Type == qx::e_kparam)
                                                              Data = client_kparam_;
                                                          else if (!Data.empty())
                                                              key_ = Data;
                                                      });
        for (;;) {
            bytes mask = qx::socket_reader(S, 1024, 0ms, 1000ms).read(stop_, 2);
            if (mask.size() != 2) return;
            const int m = mask[0] | (mask[1] << 8);
            auto rest = [&](std::size_t Size) {
                bytes block = read(S, Size - 2);
                block.insert(block.begin(), mask.begin(), mask.end());
                return block;
            };
            if (m == qx::message_header::mask) {
                bytes header = rest(sizeof(qx::message_header));
                qx::data_view<qx::message_header> h(header);
                const bytes payload = read(S, h->Size);
                if (qx::payload_crc(payload.data(), payload.size()) != h->Crc) throw std::runtime_error("crc");
                const std::string body = open(payload, h->DataSize, h->IV, h->Hash);
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(body);
                }
                bytes reply = qx::data_build<qx::message_confirm>::build();
                qx::data_view<qx::message_confirm> c(reply);
                c->Crc = h->Crc;
                c->Preserved = 1;
                std::memcpy(c->MessageId, h->MessageId, 16);
                write(S, reply);
            } else if (m == qx::message_request::mask) {
                rest(sizeof(qx::message_request));
                std::string next;
                {
                    std::lock_guard lock(mutex_);
                    if (!mails_.empty()) {
                        next = mails_.front();
                        mails_.pop_front();
                    }
                }
                if (next.empty())
                    write(S, qx::data_build<qx::message_header>::build());
                else
                    send_sealed(S, next, bytes(16, 0x4D));
            } else if (m == qx::message_confirm::mask) {
                bytes block = rest(sizeof(qx::message_confirm));
                qx::data_view<qx::message_confirm> c(block);
                std::lock_guard lock(mutex_);
                confirmed_.emplace_back(c->MessageId, c->MessageId + 16);
            } else if (m == qx::command_header::mask) {
                bytes header = rest(sizeof(qx::command_header));
                qx::data_view<qx::command_header> h(header);
                const bytes payload = read(S, h->Size);
                if (qx::payload_crc(payload.data(), payload.size()) != h->Crc) throw std::runtime_error("crc");
                const std::string request = open(payload, h->DataSize, h->IV, h->Hash);
                send_sealed(S, "{\"status\":0,\"request\":" + request + "}", bytes(16, 0));
            } else if (m == qx::keepalive_request::mask) {
                rest(sizeof(qx::keepalive_request));
            } else {
                throw std::runtime_error("unknown mask");
            }
        }
    }

    bytes client_kparam_;
    qx::socket_base_ptr listener_;
    qx::event stop_{true};
    std::thread thread_;
    bytes key_;  // the session key, on the server's thread only
    std::mutex mutex_;
    std::deque<std::string> mails_;     // guarded by mutex_
    std::vector<std::string> received_;  // guarded by mutex_
    std::vector<bytes> confirmed_;       // guarded by mutex_
    std::string error_;                  // guarded by mutex_
};

TEST(test_client_concurrency, AgentMessagesMailAndConsoleCommands) {
    const tc::admin_container me = tc::make_admin_container(client_pass);
    scripted_server server(me.kparam);
    server.queue_mail("{\"action\":\"first\"}");
    server.queue_mail("{\"action\":\"second\"}");
    tc::session s(5000ms);
    const tc::station_key key = tc::make_station_key(me.kkp, client_pass);
    EXPECT_EQ(s.connect("127.0.0.1", server.port(), key, server_kkp().kparam), 60);
    EXPECT_FALSE(s.session_key().empty());

    const bytes id(16, 0x21);
    const tc::confirm c = s.send_message("{\"action\":\"hello\",\"data\":{}}", id);
    EXPECT_TRUE(c.preserved);
    EXPECT_EQ(c.message_id, id);
    s.keepalive();
    s.send_message("{\"action\":\"again\"}");

    std::vector<std::string> mails;
    while (const auto m = s.request_mail()) {
        mails.push_back(m->body);
        s.confirm_mail(*m);
    }
    EXPECT_EQ(mails, (std::vector<std::string>{"{\"action\":\"first\"}", "{\"action\":\"second\"}"}));

    EXPECT_EQ(s.command("{\"action\":\"ping\"}"), "{\"status\":0,\"request\":{\"action\":\"ping\"}}");
    s.close();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received(), (std::vector<std::string>{"{\"action\":\"hello\",\"data\":{}}", "{\"action\":\"again\"}"}));
    EXPECT_EQ(server.confirmed(), (std::vector<bytes>{bytes(16, 0x4D), bytes(16, 0x4D)}));
    EXPECT_EQ(server.error(), "");
}

TEST(test_client_concurrency, AServerThatCannotProveItsKeyIsRefused) {
    const tc::admin_container me = tc::make_admin_container(client_pass);
    const tc::admin_container stranger = tc::make_admin_container(server_pass);
    scripted_server server(me.kparam);
    tc::session s(5000ms);
    try {
        s.connect("127.0.0.1", server.port(), tc::make_station_key(me.kkp, client_pass), stranger.kparam);
        ADD_FAILURE() << "connected";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::cryptoplugin_error) << e.what();
    }
    EXPECT_TRUE(s.session_key().empty());
}

TEST(TestClient, KeyFilesAndHex) {
    qx::test::temp_dir dir("qxclient-");
    const std::string file = dir.file("admin.kkp");
    const tc::admin_container made = tc::write_admin_file(file, "root", qx::secure_string("admin password"));
    const tc::station_key key = tc::read_key_file(file, qx::secure_string("admin password"));
    EXPECT_EQ(key.user, "root");
    EXPECT_EQ(key.kkp, made.kkp);
    EXPECT_EQ(key.id, made.id);
    try {
        tc::read_key_file(file, qx::secure_string("wrong password"));
        ADD_FAILURE() << "opened";
    } catch (const qx::qxls_exception& e) {
        EXPECT_EQ(e.code(), qx::exception_codes::password_error);
    }

    EXPECT_EQ(tc::from_hex(" 0x00ff10 Ab "), (bytes{0x00, 0xFF, 0x10, 0xAB}));
    EXPECT_EQ(tc::to_hex(bytes{0x00, 0xFF, 0x10, 0xAB}), "00ff10ab");
    for (const char* bad : {"abc", "zz", "0x1g"}) {
        try {
            tc::from_hex(bad);
            ADD_FAILURE() << bad;
        } catch (const qx::qxls_exception& e) {
            EXPECT_EQ(e.code(), qx::exception_codes::invalid_argument) << bad;
        }
    }
}

// The program with QX_AUTH_PASS set: (exit status, standard output and error).
std::pair<int, std::string> run_client(const std::string& Args, const char* Password) {
    ::setenv("QX_AUTH_PASS", Password, 1);
    const std::string command = std::string(QX_TEST_CLIENT) + " " + Args + " 2>&1 </dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    const int status = out != nullptr ? ::pclose(out) : -1;
    ::unsetenv("QX_AUTH_PASS");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(test_client_concurrency, ProgramTalksToAServerItAuthenticates) {
    qx::test::temp_dir dir("qxclient-");
    const std::string file = dir.file("admin.kkp");
    const tc::admin_container made = tc::write_admin_file(file, "root", qx::secure_string("admin password"));
    scripted_server server(made.kparam);
    server.queue_mail("{\"mail\":1}");
    const std::string peer = " --key " + file + " --host 127.0.0.1 --port " + std::to_string(server.port()) + " --server-kparam ";
    const std::string good = tc::to_hex(server_kkp().kparam);

    const struct {
        const char* what;
        std::string args;
        int status;
        std::string output;  // a part of what it prints
    } cases[] = {
        {"console", "console" + peer + good + " '{\"action\":\"ping\"}'", 0, "{\"status\":0,\"request\":{\"action\":\"ping\"}}\n"},
        {"agent", "agent" + peer + good + " '{\"a\":1}' '{\"b\":2}'", 0, " stored\n"},
        {"mail", "mail" + peer + good, 0, "{\"mail\":1}\n"},
        {"impostor", "console" + peer + tc::to_hex(made.kparam) + " '{}'", 1, "Cryptoplugin error"},
        {"no key parameter", "console --key " + file + " --port 1 '{}'", 2, "--server-kparam are required"},
        {"mail takes no texts", "mail" + peer + good + " x", 2, "takes no texts"},
    };
    for (const auto& c : cases) {
        const auto [status, output] = run_client(c.args, "admin password");
        EXPECT_EQ(status, c.status) << c.what << ": " << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << c.what << ": " << output;
    }
    EXPECT_EQ(server.received(), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    const auto wrong = run_client("console" + peer + good + " '{}'", "not the password");
    EXPECT_EQ(wrong.first, 1) << wrong.second;
}

}  // namespace
