// The application side of the two channels for their tests: key sources that follow the rule of
// the real ones (a key parameter only for a known station in good standing, a failure record for
// any other), an agent inbox that opens and checks every message and keeps a replay window, an
// outbox, and a console handler that answers each request sealed under a fresh IV. Servers bound
// to 127.0.0.1 on ephemeral ports, with the real plug-in and a real Diffie-Hellman pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/replay_window.h"
#include "libcommon/ext/socket_agents.h"
#include "libcommon/ext/socket_manager.h"
#include "libcommon/ext/wire_blocks.h"
#include "libcommon/os/event.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "tests/client/key_file.h"
#include "tests/client/session.h"

namespace qx_channel {

using qx::bytes;
namespace tc = qx::test_client;

inline constexpr const char* server_pass = "channel server password";

struct container {
    bytes id, kparam, kkp;
};

inline const container& server_container() {
    static const container c = [] {
        container s;
        std::tie(s.id, s.kparam, s.kkp) = qx::server_crypto::gen_kkp(server_pass);
        return s;
    }();
    return c;
}

// A station of the test fleet: its container as the client holds it, and its key parameter.
struct station {
    tc::station_key key;
    bytes kparam;
};

inline station make_station(const char* Password) {
    bytes id, kparam, kkp;
    std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp(Password);
    station s{tc::make_station_key(kkp, Password), kparam};
    return s;
}

enum class standing { active, blocked, deleted };

// Both channels' key source: stations by id with their standing and stored session key.
class key_source {
public:
    explicit key_source(const char* Action) : action_(Action) {}

    void add(const station& S, standing Standing = standing::active) {
        std::lock_guard lock(mutex_);
        rows_[S.key.id] = row{S.kparam, Standing, {}};
    }
    // Mail waiting for a station: its stored key is then not offered.
    void set_mail_waiting(std::function<bool(const bytes&)> Waiting) {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(Waiting);
    }
    int kparam_calls() const { return kparam_calls_.load(); }
    int stores() const { return stores_.load(); }

    qx::authid_callback callback() {
        return [this](const bytes& Id, qx::authid_type Type, bytes& Data) { call(Id, Type, Data); };
    }

private:
    struct row {
        bytes kparam;
        standing standing_ = standing::active;
        bytes session;
    };

    void refuse(const bytes& Id) {
        qx::syslog::notice() << qx::log::attribute_value<qx::log::attribute::result>{false}
                             << qx::log::action_id{qx::log::qxauth} << qx::log::action{action_}
                             << qx::log::login{qx::hex_station(Id)};
        qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::station_id, true, QX_FILE, __LINE__);
    }

    void call(const bytes& Id, qx::authid_type Type, bytes& Data) {
        std::unique_lock lock(mutex_);
        auto it = rows_.find(Id);
        if (Type == qx::e_kparam) {
            ++kparam_calls_;
            if (it == rows_.end() || it->second.standing_ != standing::active) {
                lock.unlock();
                refuse(Id);
            }
            Data = it->second.kparam;
            return;
        }
        if (Data.empty()) {
            if (it == rows_.end()) return;
            if (waiting_ && waiting_(Id)) return;
            Data = it->second.session;
            return;
        }
        if (it == rows_.end()) refuse(Id);
        ++stores_;
        it->second.session = Data;
    }

    std::string action_;
    std::mutex mutex_;
    std::map<bytes, row> rows_;
    std::function<bool(const bytes&)> waiting_;
    std::atomic<int> kparam_calls_{0};
    std::atomic<int> stores_{0};
};

// A sealed agent message block (header and payload) under a session; Tampered sends a hash that
// does not match the text.
inline bytes message_block(const tc::session& S, const tc::station_key& Key, const std::string& Body, bytes Id = {},
                           bool Tampered = false) {
    if (Id.empty()) qx::uuid::generate().copy(Id);
    const bytes plain(Body.begin(), Body.end());
    const bytes iv = qx::crypto::get_iv();
    const bytes payload = qx::crypto::encrypt(S.session_key(), Key.password, iv, plain);
    bytes b = qx::data_build<qx::message_header>::build();
    {
        qx::data_view<qx::message_header> h(b);
        h->Size = payload.size();
        h->DataSize = plain.size();
        std::memcpy(h->MessageId, Id.data(), 16);
        std::memcpy(h->IV, iv.data(), 16);
        bytes hash = qx::crypto::get_hash(plain);
        if (Tampered) hash[0] ^= 0xFF;
        std::memcpy(h->Hash, hash.data(), 64);
        h->Crc = qx::payload_crc(payload.data(), payload.size());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Opens a body sealed under a session key as the server's channels read it.
inline std::string open_body(const bytes& Key, const bytes& Iv, const bytes& Cipher, std::uint64_t Size, const bytes& Hash,
                             const qx::secure_string& Password = server_pass) {
    bytes plain = qx::crypto::decrypt(Key, Password, Iv, Cipher);
    plain.resize(static_cast<std::size_t>(Size), 0);
    if (plain.empty() || !qx::crypto::compare_hash(plain, Hash))
        qx::qxls_exception::throw_exception(qx::e_internal, qx::exception_codes::hash_mismatch, true, QX_FILE, __LINE__);
    return std::string(plain.begin(), plain.end());
}

// The agents' inbox and outbox.
class agent_app {
public:
    struct stored {
        bytes station;
        bytes id;
        std::string body;
    };
    struct mail {
        bytes id;
        std::string body;
    };

    void add_mail(const bytes& Station, const std::string& Body, bytes Id = {}) {
        if (Id.empty()) qx::uuid::generate().copy(Id);
        std::lock_guard lock(mutex_);
        outbox_[Station].push_back(mail{Id, Body});
    }
    bool has_mail(const bytes& Station) {
        std::lock_guard lock(mutex_);
        auto it = outbox_.find(Station);
        return it != outbox_.end() && !it->second.empty();
    }
    std::vector<stored> inbox() {
        std::lock_guard lock(mutex_);
        return inbox_;
    }
    int calls() const { return calls_.load(); }

    qx::agent_callback agent() {
        return [this](const qx::agent_context_ptr& C) {
            ++calls_;
            std::string body = open_body(C->Key, C->IV, C->Message, C->MessageSize, C->Hash);
            switch (window_.accept(C->IdStation, C->MessageId, C->Hash)) {
                case qx::replay_window::verdict::fresh: break;
                case qx::replay_window::verdict::stored: C->Duplicate = true; return;
                case qx::replay_window::verdict::unsettled: throw std::runtime_error("first copy still being stored");
            }
            {
                std::lock_guard lock(mutex_);
                inbox_.push_back(stored{C->IdStation, C->MessageId, std::move(body)});
            }
            window_.confirm(C->IdStation, C->MessageId, C->Hash);
        };
    }

    qx::mail_callback mail_source() {
        return [this](qx::action_mail Action, const qx::agent_context_ptr& C) -> int {
            std::lock_guard lock(mutex_);
            auto& box = outbox_[C->IdStation];
            if (Action == qx::e_qmail_remove) {
                for (auto it = box.begin(); it != box.end(); ++it)
                    if (it->id == C->MessageId) {
                        box.erase(it);
                        return 1;
                    }
                return 0;
            }
            if (box.empty()) return 0;
            const mail& m = box.front();
            const bytes plain(m.body.begin(), m.body.end());
            C->MessageId = m.id;
            C->MessageSize = plain.size();
            C->Hash = qx::crypto::get_hash(plain);
            C->IV = qx::crypto::get_iv();
            C->Message = qx::crypto::encrypt(C->Key, server_pass, C->IV, plain);
            return 1;
        };
    }

private:
    std::mutex mutex_;
    std::vector<stored> inbox_;
    std::map<bytes, std::vector<mail>> outbox_;
    qx::replay_window window_;
    std::atomic<int> calls_{0};
};

// Answers "answer:" + the request; a request "silent" gets no answer, "empty" an empty one,
// "slow" its answer after 13 s, and one starting "big" 300,000 bytes of 'x' after the usual text.
// Console commands "held" wait for this (manual) event before they are answered.
inline qx::event& held_commands() {
    static qx::event gate(true);
    return gate;
}

inline qx::manager_callback console_handler() {
    return [](const qx::manager_context_ptr& C) {
        const std::string request = open_body(C->Key, C->IV, C->Data, C->DataSize, C->DataHash);
        if (request == "silent") return;
        if (request == "slow") std::this_thread::sleep_for(std::chrono::seconds(13));
        if (request == "held") held_commands().wait(std::chrono::milliseconds(10000));
        if (request == "empty") {
            C->Data.clear();
            C->IV = qx::crypto::get_iv();
            C->Complete(C);
            return;
        }
        std::string answer = "answer:" + request;
        if (request.rfind("big", 0) == 0) answer.append(300000, 'x');
        const bytes plain(answer.begin(), answer.end());
        C->IV = qx::crypto::get_iv();
        C->DataHash = qx::crypto::get_hash(plain);
        C->DataSize = plain.size();
        C->Data = qx::crypto::encrypt(C->Key, server_pass, C->IV, plain);
        C->Complete(C);
    };
}

inline qx::app_config_unit socket_unit(int Ctimeout = 60000) {
    return {{"interface", std::string("127.0.0.1")},
            {"port", 0},
            {"pool_thread", 4},
            {"backlog", 64},
            {"ipv6", false},
            {"linger", 0},
            {"rwbuffer", 4096},
            {"ctimeout", Ctimeout}};
}

// A thread pool and the Diffie-Hellman pool over the server's container.
struct dh_pool {
    qx::thread_pool_ptr threads = std::make_shared<qx::thread_pool>();
    qx::pool_vantora_ptr pool = std::make_shared<qx::pool_vantora>();
    dh_pool() {
        threads->start(2);
        pool->init(threads, server_container().kkp, server_pass, 4);
    }
    ~dh_pool() {
        pool->close();
        threads->close();
    }
};

}  // namespace qx_channel
