// Creation and publication of the server object, and the statistics report.
#include "qxlinuxserver/core/server_facade.h"

#include <ctime>

#include "libcommon/core/message_storage.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/manager_console.h"
#include "libcommon/tools/format.h"

namespace qx {

server_facade::server_facade()
    : main_pool_(std::make_shared<thread_pool>()),
      crypto_pool_(std::make_shared<pool_vantora>()),
      close_(std::make_shared<event>(true)),
      manager_(std::make_unique<manager_console>()) {}

server_facade::~server_facade() = default;

void server_facade::run_console(const secure_string& ServerPass) { manager_->run(ServerPass); }
void server_facade::close_console() { manager_->close(); }

int server_facade::send_mail(const bytes& StationId, const bytes& MessageId, bytes&& Body) {
    return store_mail(*db_facade::instance()->get_messages(), StationId, MessageId, std::move(Body));
}

int server_facade::store_mail(storage_queue_impl& Store, const bytes& StationId, const bytes& MessageId, bytes&& Body) {
    const bytes hash = crypto::get_hash(Body);
    const auth_iv iv = crypto::get_iv();
    Store.push_mail(std::make_shared<message_storage>(StationId, MessageId, iv, std::move(Body), hash));
    return 0;
}

server_facade* server_facade::instance() {
    server_facade* published = instance_.load(std::memory_order_acquire);
    if (published) return published;
    lock_guard lock(mutex_);
    published = instance_.load(std::memory_order_relaxed);
    if (!published) {
        // Published only once fully built, so no thread sees a half-made object.
        published = new server_facade();
        instance_.store(published, std::memory_order_release);
    }
    return published;
}

std::string server_facade::cpu_time_text(const timeval& Time) {
    const std::time_t seconds = Time.tv_sec;
    std::tm parts{};
    char clock[16] = "00:00:00";
    if (::gmtime_r(&seconds, &parts)) std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    return format::format_v("%s.%06ld", clock, static_cast<long>(Time.tv_usec));
}

std::string server_facade::statistics_text(const rusage& Usage, const limits::limit& Files, const self_stat& Stat) {
    std::string out = "\n---Statistics---\n";
    const auto line = [&out](std::string text) {
        out += text;
        out += '\n';
    };
    line(format::format_v("Max RSS: %ld Kb", Usage.ru_maxrss));
    line(format::format_v("Shared memory: %ld Kb", Usage.ru_ixrss));
    if (Stat.valid) {
        line(format::format_v("RSS memory: %ld Kb", static_cast<long>(Stat.rss * Stat.pagesize)));
        line(format::format_v("Virtual memory: %ld Kb", static_cast<long>(Stat.vsize >> 10)));
    } else {
        line("RSS memory: unknown (/proc/self/stat unreadable)");
        line("Virtual memory: unknown (/proc/self/stat unreadable)");
    }
    line(format::format_v("Private data size: %ld", Usage.ru_idrss));
    line(format::format_v("Private stack size: %ld", Usage.ru_isrss));
    line(format::format_v("Process load pages: %ld", Usage.ru_minflt));
    line(format::format_v("Access errors page: %ld", Usage.ru_majflt));
    line(format::format_v("Block in: %ld", Usage.ru_inblock));
    line(format::format_v("Block out: %ld", Usage.ru_oublock));
    line(format::format_v("Messages send: %ld", Usage.ru_msgsnd));
    line(format::format_v("Messages: %ld", Usage.ru_msgrcv));
    line(format::format_v("Signals: %ld", Usage.ru_nsignals));
    line(format::format_v("Context switch: %ld", Usage.ru_nvcsw));
    line(format::format_v("Force context switch: %ld", Usage.ru_nivcsw));
    line(format::format_v("Time of user: %s", cpu_time_text(Usage.ru_utime)));
    line(format::format_v("Time of system: %s", cpu_time_text(Usage.ru_stime)));
    // RLIM_INFINITY as a number would read as -1.
    const auto files = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : format::format_v("%lld", static_cast<long long>(value));
    };
    line(format::format_v("Open handles: current %s max %s", files(Files.soft), files(Files.hard)));
    out += "---Statistics---";
    return out;
}

void server_facade::statistics() {
    log_client_ptr log = log_server::get_client();
    const rusage usage = limits::get_usage(RUSAGE_SELF);
    const limits::limit files = limits::get_openfile();
    const self_stat stat = limits::get_stat();
    // One entry, so the report stays together in the file while other threads log.
    log->write("%s", statistics_text(usage, files, stat));
}

}  // namespace qx
