// Drives one agents-port or console-port connection's on_read with arbitrary bytes. The first
// input byte chooses the port and the phase: even values first complete the handshake (a resumed
// key: connect_header and Stage 4 through the real state machine) and then read the rest as
// data-phase blocks; odd values feed the rest to the handshake itself, in up to three reads.
// Every failure must be a coded error or a standard exception; nothing may crash or hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_agents.h"
#include "libcommon/ext/socket_manager.h"
#include "qxlinuxserver/core/server_crypto.h"

namespace {

constexpr const char* password = "channel fuzz password";

struct world {
    qx::thread_pool_ptr threads = std::make_shared<qx::thread_pool>();
    qx::thread_pool_ptr commands = std::make_shared<qx::thread_pool>();
    qx::pool_vantora_ptr pool = std::make_shared<qx::pool_vantora>();
    qx::channel_shared_ptr shared = std::make_shared<qx::channel_shared>();
    qx::bytes station = qx::bytes(64, 0x11);
    qx::bytes kparam;
    std::shared_ptr<qx::socket_async_agents::socket_async_impl> agents;
    std::shared_ptr<qx::socket_async_manager::socket_async_impl> manager;

    world() {
#ifdef QX_FUZZ_PLUGIN
        qx::crypto::set_plugin_file(QX_FUZZ_PLUGIN);
#endif
        qx::bytes id, kkp;
        std::tie(id, kparam, kkp) = qx::server_crypto::gen_kkp(password);
        threads->start(1);
        commands->start(2);
        pool->init(threads, kkp, password, 2);
        shared->limits.max_size = 1 << 16;
        shared->limits.max_output = 1 << 16;
        shared->limits.max_commands = 4;
        shared->ages->agreed(station);
        auto keys = [this](const qx::bytes& Id, qx::authid_type Type, qx::bytes& Data) {
            if (Type == qx::e_kparam) {
                if (Id != station) throw std::runtime_error("unknown station");
                Data = kparam;
            } else if (Data.empty() && Id == station) {
                Data = qx::bytes(32, 0x42);  // a stored key: resumption does not open it
            }
        };
        auto agent = [](const qx::agent_context_ptr& C) {
            if (C->Message[0] == 0) throw std::runtime_error("refused");
            C->Duplicate = C->Message[0] == 1;
        };
        auto mail = [](qx::action_mail Action, const qx::agent_context_ptr& C) -> int {
            if (Action == qx::e_qmail_remove) return 1;
            if (C->IdStation[0] & 1) return 0;
            C->MessageId = qx::bytes(16, 0x22);
            C->IV = qx::bytes(16, 0x33);
            C->Hash = qx::bytes(64, 0x44);
            C->Message = qx::bytes(48, 0x55);
            C->MessageSize = 40;
            return 1;
        };
        agents = std::make_shared<qx::socket_async_agents::socket_async_impl>(qx::e_ipv4, pool, keys, password, shared, threads,
                                                                              agent, mail);
        auto console = [](const qx::manager_context_ptr& C) {
            if (C->Data[0] & 1) return;  // no answer: the connection ends
            C->IV = qx::bytes(16, 0x66);
            C->Complete(C);
        };
        manager = std::make_shared<qx::socket_async_manager::socket_async_impl>(qx::e_ipv4, pool, keys, password, shared,
                                                                                commands, console);
    }
};

world& the_world() {
    static world* w = new world();  // outlives every connection's pool task
    return *w;
}

qx::bytes resume_blocks(const qx::bytes& Station) {
    qx::bytes out = qx::data_build<qx::connect_header>::build();
    out[2] = 1;
    std::memcpy(out.data() + 3, Station.data(), 64);
    qx::bytes finally = qx::data_build<qx::handshake_command>::build();
    finally[10] = qx::stage_finally;
    out.insert(out.end(), finally.begin(), finally.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    world& w = the_world();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    ::close(fds[1]);
    const bool console = (data[0] & 2) != 0;
    const qx::socket_async& listener = console ? static_cast<const qx::socket_async&>(*w.manager) : *w.agents;
    qx::socket_async_ptr connection = listener.clone(fds[0]);
    const auto cancel = std::make_shared<qx::event>(true);
    try {
        if (console)
            w.manager->on_accept(cancel, connection);
        else
            w.agents->on_accept(cancel, connection);
    } catch (...) {
        std::abort();
    }
    const uint8_t* rest = data + 1;
    std::size_t left = size - 1;
    try {
        if ((data[0] & 1) == 0) {
            connection->on_read(cancel, resume_blocks(w.station));
            if (left > 0) connection->on_read(cancel, qx::bytes(rest, rest + left));
        } else {
            // Three reads split where the input says.
            const std::size_t first = left > 0 ? rest[0] % (left + 1) : 0;
            if (first > 0) connection->on_read(cancel, qx::bytes(rest, rest + first));
            if (left > first) connection->on_read(cancel, qx::bytes(rest + first, rest + left));
        }
    } catch (const qx::qxls_exception&) {
    } catch (const std::exception&) {
    }
    connection->on_close(cancel);
    return 0;
}
