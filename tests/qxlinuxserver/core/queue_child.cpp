// A process that runs the agent message queue and dispatcher over stores that outlive it, for the
// crash tests: its stations append "<message id> <body>" to a log (synced) for every message
// before the inbox row is erased, and it prints the agents' port once it serves. It runs until
// it is killed.
//
//   qx_queue_child CONNECTOR ENTITIES MESSAGES SERVER_KKP_FILE SERVER_PASSWORD PROCESSED_LOG
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/agent_dispatcher.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/queues/storage.h"

namespace {

class logging_station : public qx::agent_station {
public:
    logging_station(qx::station_id&& Id, bool Default, qx::storage_queue_db_ptr Inbox, int Log)
        : agent_station(std::move(Id), Default, std::move(Inbox)), log_(Log) {}

protected:
    void handle(const qx::message_storage_ptr& Message) override {
        const qx::bytes& id = Message->message_id.get();
        const qx::bytes& body = Message->message.get();
        std::string line = qx::make_hex_string(id.begin(), id.end()) + " " + std::string(body.begin(), body.end()) + "\n";
        if (::write(log_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(log_) != 0)
            throw std::runtime_error("processed log not written");
        // Handled: the row leaves the inbox, as the station's reply does.
        if (Message->id.get_dirty()) messages()->erase_agent(Message->id.get());
    }

private:
    int log_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s CONNECTOR ENTITIES MESSAGES SERVER_KKP_FILE SERVER_PASSWORD PROCESSED_LOG\n", argv[0]);
        return 2;
    }
    const std::string connector = argv[1];
    std::ifstream kkp_file(argv[4], std::ios::binary);
    const qx::bytes kkp((std::istreambuf_iterator<char>(kkp_file)), std::istreambuf_iterator<char>());
    const qx::secure_string password(argv[5]);
    const int log = ::open(argv[6], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (kkp.empty() || log < 0) {
        std::fprintf(stderr, "cannot read the server container or open the log\n");
        return 2;
    }

    auto entities = std::make_shared<qx::entities_db>(connector, argv[2]);
    entities->open();
    auto messages = std::make_shared<qx::storage_queue_impl>(std::make_shared<qx::entities_db>(connector, argv[3]));
    auto pool = std::make_shared<qx::thread_pool>();
    pool->start(4);
    auto crypto_pool = std::make_shared<qx::pool_vantora>();
    crypto_pool->init(pool, kkp, password, 4);

    qx::agent_dispatcher_parts parts;
    parts.queue = {entities, messages, pool, crypto_pool};
    parts.make_station = [messages, log](qx::station_id&& Id, bool Default) -> qx::agent_station_ptr {
        return std::make_shared<logging_station>(std::move(Id), Default, messages, log);
    };
    parts.configured = true;
    parts.active = true;
    parts.socket = {{"interface", std::string("127.0.0.1")}, {"port", 0},      {"pool_thread", 4}, {"backlog", 64},
                    {"ipv6", false},                         {"linger", 0},    {"rwbuffer", 4096}, {"ctimeout", 60000}};
    qx::agent_dispatcher dispatcher(std::move(parts));
    dispatcher.run(password);
    std::printf("%d\n", dispatcher.queue().local_port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
