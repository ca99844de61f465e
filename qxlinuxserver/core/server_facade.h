// The process-wide server object. It owns, for the life of the process, the main thread pool
// (timers, station work, the inbox task, Diffie-Hellman refills), the pool of prepared
// Diffie-Hellman instances and the close event, and writes the periodic statistics report.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>

#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/core/thread_pool.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/os/event.h"
#include "libcommon/os/qxlimits.h"
#include "libcommon/tools/thread_annotations.h"

namespace qx {

class manager_console;
class storage_queue_impl;

class server_facade {
public:
    // The one object, created by the first call; later calls read the published pointer only.
    static server_facade* instance();

    server_facade(const server_facade&) = delete;
    server_facade& operator=(const server_facade&) = delete;
    server_facade(server_facade&&) = delete;
    server_facade& operator=(server_facade&&) = delete;

    // New references to members that never change after creation: no lock needed.
    thread_pool_ptr get_pool() const { return main_pool_; }
    pool_vantora_ptr get_crypto_pool() const { return crypto_pool_; }
    event_ptr get_close() const { return close_; }
    manager_console& get_manager() const { return *manager_; }

    // The console channel's part of run and destroy: run starts it (after the agent channel)
    // with the server key container's password; destroy closes it first, once the close event
    // is signalled.
    void run_console(const secure_string& ServerPass);
    void close_console();

    // Stores one mail in the outbox of a station (hash and fresh IV with it) until its agent
    // fetches and confirms it. The body is the plain JSON text of an agent message.
    int send_mail(const bytes& StationId, const bytes& MessageId, bytes&& Body);
    // The same on a given message store.
    static int store_mail(storage_queue_impl& Store, const bytes& StationId, const bytes& MessageId, bytes&& Body);

    // Writes one resource report to the calling thread's text log. A failure of getrusage or
    // getrlimit leaves as a system error before anything is written.
    static void statistics();
    // The report's text for the given figures; an unreadable /proc/self/stat is said as such.
    static std::string statistics_text(const rusage& Usage, const limits::limit& Files, const self_stat& Stat);
    // A CPU time as "%H:%M:%S" of its seconds (hours wrap at 24) and ".%06ld" microseconds.
    static std::string cpu_time_text(const timeval& Time);

private:
    server_facade();
    // Never destroyed: the object lives until the process ends.
    ~server_facade();

    // Constant after construction.
    const thread_pool_ptr main_pool_;
    const pool_vantora_ptr crypto_pool_;
    const event_ptr close_;
    const std::unique_ptr<manager_console> manager_;

    static inline std::atomic<server_facade*> instance_{nullptr};
    static inline qx::mutex mutex_;  // guards creation
};

}  // namespace qx
