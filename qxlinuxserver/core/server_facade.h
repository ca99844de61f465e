// The process-wide server object. It owns, for the life of the process, the main thread pool
// (timers, station work, the inbox task, Diffie-Hellman refills), the pool of prepared
// Diffie-Hellman instances, the close event, the agents' channel (dispatcher, queue, agents
// server, scheduler), the console channel and the server's own key container; it starts them,
// waits for a stop signal, closes them in order and writes the periodic statistics report.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/os/event.h"
#include "libcommon/os/qxlimits.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/agent_dispatcher.h"

namespace qx {

class manager_console;

class server_facade {
public:
    // The one object, created and started up (log file, dump folder, open-file limit, the server
    // key container, the agents' policy) by the first call, which must come after the
    // configuration is loaded; a failed start-up leaves by its exception and publishes nothing.
    static server_facade* instance();

    // Starts the pools, the timers and the channels, then waits for SIGTERM, SIGINT or SIGHUP
    // and returns 0; SIGALRM and SIGQUIT are logged. A failure leaves by its exception; the
    // caller then calls destroy, which closes what was started.
    int run();
    // Closes the console, the agents' channel, the Diffie-Hellman pool and the main pool, in
    // that order; a step that fails is logged and the next one still runs. Repeatable.
    void destroy();

    // Stores Message in the station's outbox (the dispatcher adds hash and IV) until its agent
    // fetches and confirms it.
    void send_mail(const station_id& Id, const message_id& MessageId, socket_bytes&& Message);
    agent_dispatcher* get_agents() const { return &agents_; }
    manager_console& get_manager() const { return *manager_; }

    // A copy of the server's own key container; raises code 1 before start-up stored it.
    bytes get_server_kkp() const;
    // Standard Base64 with padding.
    static std::string encode_data(const bytes& Data);

    server_facade(const server_facade&) = delete;
    server_facade& operator=(const server_facade&) = delete;
    server_facade(server_facade&&) = delete;
    server_facade& operator=(server_facade&&) = delete;

    // New references to members that never change after creation: no lock needed.
    thread_pool_ptr get_pool() const { return main_pool_; }
    pool_vantora_ptr get_crypto_pool() const { return crypto_pool_; }
    event_ptr get_close() const { return close_; }
    // Writes one resource report to the calling thread's text log. A failure of getrusage or
    // getrlimit leaves as a system error before anything is written.
    static void statistics();
    // The report's text for the given figures; an unreadable /proc/self/stat is said as such.
    static std::string statistics_text(const rusage& Usage, const limits::limit& Files, const self_stat& Stat);
    // A CPU time as "%H:%M:%S" of its seconds (hours wrap at 24) and ".%06ld" microseconds.
    static std::string cpu_time_text(const timeval& Time);

    // The signals the main thread takes with sigwait: the stop signals, and SIGALRM and SIGQUIT
    // (logged) unless the process was started with them ignored. Blocked before any thread starts.
    static sigset_t wait_set();
    static void block_signals();

private:
    server_facade();
    // Never destroyed: the object lives until the process ends.
    ~server_facade();

    // Constant after construction.
    const thread_pool_ptr main_pool_;
    const pool_vantora_ptr crypto_pool_;
    const event_ptr close_;
    mutable agent_dispatcher agents_;
    const std::unique_ptr<manager_console> manager_;

    // Written once by start-up on the main thread before the object is published.
    bytes server_kkp_;
    secure_string server_kkp_password_;
    int lock_fd_ = -1;  // the configuration's lock, held until the process ends

    void init();
    void init_crypto();
    void init_agents_config();
    void lock_configuration(const std::string& ServerKey);

    static inline std::atomic<server_facade*> instance_{nullptr};
    static inline qx::mutex mutex_;  // guards creation
};

}  // namespace qx
