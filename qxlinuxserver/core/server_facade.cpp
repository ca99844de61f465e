// Creation and start-up of the server object, its run and shutdown, and the statistics report.
#include "qxlinuxserver/core/server_facade.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/format.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/pending_file.h"
#include "qxlinuxserver/core/server_config.h"
#include "qxlinuxserver/core/server_crypto.h"
#include "qxlinuxserver/core/tool_modes.h"

namespace qx {

namespace {

constexpr const char* server_account = "!Server";
constexpr const char* server_address = "0.0.0.0";
constexpr long collect_seconds = 2;
constexpr long rotate_seconds = 86400;
constexpr long statistics_seconds = 60;

[[noreturn]] void start_error(int code, const std::string& text, int line) {
    throw qxls_exception(qxls_exception::converter(e_internal, text), code, std::string(), QX_FILE, line);
}

[[noreturn]] void system_error(int error, const std::string& what, int line) {
    qxls_exception::throw_exception(error, false, "%s: %s", QX_FILE, line, what);
}

std::string core_text(const char* key) { return config_value<std::string>(server_config::instance()->get_core(), "core", key); }

// Logs a failure that a shutdown step or a worker boundary caught, and carries on.
void log_failure(const char* step) {
    log_client_ptr log = log_server::get_client();
    try {
        throw;
    } catch (const qxls_exception& e) {
        syslog::write(JornalError, "%s", e.what());
        log->write("%s: %s", step, e.what());
    } catch (const std::exception& e) {
        syslog::write(JornalError, "%s", e.what());
        log->write("%s: %s", step, e.what());
    } catch (...) {
        log->write("%s: Exception:Undefined exception (%s:%d)", step, QX_FILE, __LINE__);
    }
}

// What is at Path: nothing (false), or a regular file of this user that no one else may read.
bool check_password_file(const std::string& Path) {
    struct stat st{};
    if (::lstat(Path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        system_error(errno, Path, __LINE__);
    }
    if (!S_ISREG(st.st_mode))
        start_error(exception_codes::file_serverkey_not_found,
                    "The server key password file " + Path + " is not a regular file (a link, a folder or a device)", __LINE__);
    if (st.st_uid != ::geteuid())
        start_error(exception_codes::file_serverkey_not_found,
                    format::format_v("The server key password file %s belongs to user %u, not to the server's user %u", Path,
                                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid())),
                    __LINE__);
    if ((st.st_mode & 077) != 0)
        start_error(exception_codes::file_serverkey_not_found,
                    format::format_v("The server key password file %s is open to other users (mode %04o); make it 0600", Path,
                                     static_cast<unsigned>(st.st_mode & 07777)),
                    __LINE__);
    return true;
}

// The whole file at Path, appended through Append; the read buffer is wiped after use.
template <class Append>
void read_file(const std::string& Path, int Flags, Append&& Add) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | Flags);
    if (fd < 0) system_error(errno, Path, __LINE__);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::explicit_bzero(buf, sizeof buf);
            ::close(fd);
            system_error(error, Path, __LINE__);
        }
        if (n == 0) break;
        Add(buf, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    ::close(fd);
}

secure_string read_password_file(const std::string& Path) {
    secure_string out;
    read_file(Path, O_NOFOLLOW, [&out](const char* Data, std::size_t Size) { out->append(Data, Size); });
    return out;
}

std::string read_text_file(const std::string& Path) {
    std::string out;
    read_file(Path, 0, [&out](const char* Data, std::size_t Size) { out.append(Data, Size); });
    return out;
}

// A refused commit ends the start; its message says what was not stored.
void commit_or_fail(trans_guard& Guard, const std::string& What, int Line) {
    int result = 0;
    try {
        result = Guard.commit();
    } catch (const qxls_exception& e) {
        throw qxls_exception(qxls_exception::converter(e_database, What + " is not stored: " + e.what()), e.code(),
                             e.backtrace(), QX_FILE, Line, e_database);
    }
    if (result != 0)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, Line,
                                        What + " is not stored: the transaction is not committed", result);
}

agent_dispatcher_parts agents_parts(const thread_pool_ptr& Pool, const pool_vantora_ptr& Crypto) {
    agent_dispatcher_parts out;
    out.queue.pool = Pool;
    out.queue.crypto_pool = Crypto;
    return out;
}

// The console's mail goes through the agents' dispatcher; its other services default to the
// process-wide objects.
console_services console_parts(server_facade* Server, const pool_vantora_ptr& Crypto) {
    console_services out;
    out.mail = [Server](const bytes& Station, const bytes& Id, bytes&& Body) {
        Server->send_mail(Station, Id, std::move(Body));
    };
    out.crypto_pool = [Crypto] { return Crypto; };
    out.online = [Server](const bytes& Station) { return Server->get_agents()->get_agent(Station)->get_online(); };
    return out;
}

}  // namespace

server_facade::server_facade()
    : main_pool_(std::make_shared<thread_pool>()),
      crypto_pool_(std::make_shared<pool_vantora>()),
      close_(std::make_shared<event>(true)),
      agents_(agents_parts(main_pool_, crypto_pool_)),
      manager_(std::make_unique<manager_console>(console_parts(this, crypto_pool_))) {}

server_facade::~server_facade() = default;

server_facade* server_facade::instance() {
    server_facade* published = instance_.load(std::memory_order_acquire);
    if (published) return published;
    lock_guard lock(mutex_);
    published = instance_.load(std::memory_order_relaxed);
    if (!published) {
        // Published only once built and started up, so no thread sees a half-made object. A
        // failed start-up ends the process, so the object is not freed (its channels may hold
        // worker threads of their own).
        auto* created = new server_facade();
        created->init();
        published = created;
        instance_.store(published, std::memory_order_release);
    }
    return published;
}

void server_facade::init() {
    const std::string log_file = core_text("log");
    const std::string dump = core_text("dump");
    log_client_ptr log = log_server::get_client();
    if (!log_file.empty()) log_server::open(log_file);
    if (!dump.empty()) sysdump::init(dump);

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);
    log->write("Max open handles: current %lld max %lld", static_cast<long long>(files.rlim_cur),
               static_cast<long long>(files.rlim_max));
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) qxls_exception::throw_exception(errno, true, QX_FILE, __LINE__);

    init_crypto();
    init_agents_config();
}

void server_facade::lock_configuration(const std::string& ServerKey) {
    // One daemon per configuration: a second one would rewrite the key state and replay the
    // same inbox. The lock lives beside the password file and is dropped only by the process's end.
    // A name as long as a name may be keeps only its first 250 characters before ".lock".
    const std::filesystem::path key(ServerKey);
    const std::string path = (key.parent_path() / (key.filename().string().substr(0, NAME_MAX - 5) + ".lock")).string();
    // A bare file name lies in the working folder: nothing to make.
    if (key.has_parent_path()) db_facade::create_parent_dir(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) system_error(errno, path, __LINE__);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            start_error(exception_codes::undefined,
                        "Another qxlsd already runs with this configuration (it holds the lock " + path + ")", __LINE__);
        system_error(error, path, __LINE__);
    }
    lock_fd_ = fd;
}

void server_facade::init_crypto() {
    // The key file is checked before the databases open, so an empty setting makes no key material.
    const std::string server_key = core_text("serverkey");
    if (server_key.empty()) qxls_exception::throw_exception(e_internal, exception_codes::file_serverkey_not_found);
    lock_configuration(server_key);

    entities_db_ptr db = db_facade::instance()->get_entities();
    const auto user = db->select(db_select::user().username(server_account));
    const bool file_exists = check_password_file(server_key);

    if (user && file_exists) {
        const auto auth = db->select(db_select::auth().username(server_account));
        if (!auth)
            qxls_exception::throw_exception(e_internal, exception_codes::user_not_found, true, QX_FILE, __LINE__,
                                            std::string(server_account));
        server_kkp_password_ = read_password_file(server_key);
        if (server_kkp_password_->empty())
            qxls_exception::throw_exception(e_internal, exception_codes::file_serverkey_not_found, true, QX_FILE, __LINE__);
        bytes kkp;
        try {
            kkp = auth->kkp();
        } catch (const std::exception&) {
            kkp.clear();
        }
        if (kkp.empty())
            start_error(exception_codes::user_not_found,
                        "The user \"!Server\" has no key container in the entity database; restore it from a backup "
                        "together with its password file",
                        __LINE__);
        server_kkp_ = std::move(kkp);
    } else {
        secure_string password = server_crypto::generate_password();
        auto [kkpid, kparam, kkp] = server_crypto::gen_kkp(password);
        trans_guard guard(db);
        const bytes public_data = server_crypto::export_public_data(kkp);
        storage_row::auth auth_row;
        auth_row.kkp(kkp).kkpid(kkpid).kparam(kparam).publickey(public_data);
        if (user) {
            db_update::auth renew;
            renew.username(auth_row);
            renew.params()["userName"] = std::string(server_account);
            if (db->update(std::move(renew)) <= 0)
                qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument);
        } else {
            tool_modes::insert_system_account(*db, server_account, server_address, auth_row);
        }
        // Complete on disk before the commit; named only after it, so a failed commit leaves no file.
        pending_file out(server_key);
        out.write(password->data(), password->size());
        commit_or_fail(guard, "The server key container", __LINE__);
        out.publish();
        if (user) {
            syslog::write(JornalNotice, "%s",
                          "The server key container was replaced: its password file " + server_key + " was missing");
            log_server::get_client()->write("The server key container was replaced: its password file %s was missing",
                                            server_key);
        }
        server_kkp_password_ = std::move(password);
        server_kkp_ = std::move(kkp);
    }
    crypto::preload();
}

void server_facade::init_agents_config() {
    entities_db_ptr db = db_facade::instance()->get_entities();
    trans_guard guard(db);
    if (db->select(db_select::agents_config())) return;
    const std::string file =
        config_value<std::string>(server_config::instance()->get_database(), "database", "agents_config");
    const std::string policy = read_text_file(file);
    if (policy.empty())
        qxls_exception::throw_exception(e_internal, exception_codes::file_agents_cfg_not_found, true, QX_FILE, __LINE__);
    db->insert(db_insert::agents_config().policy(policy));
    commit_or_fail(guard, "The agents' configuration policy", __LINE__);
}

void server_facade::send_mail(const station_id& Id, const message_id& MessageId, socket_bytes&& Message) {
    agents_.send_mail(Id, MessageId, std::move(Message));
}

bytes server_facade::get_server_kkp() const {
    if (server_kkp_.empty()) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    return server_kkp_;
}

std::string server_facade::encode_data(const bytes& Data) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(Data.data()), Data.size());
    if (text == nullptr) qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    std::string out(text);
    g_free(text);
    return out;
}

sigset_t server_facade::wait_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT}) sigaddset(&set, s);
    // A signal the process was started with ignored stays ignored and is never waited for: a
    // server started under nohup is not stopped by SIGHUP.
    for (int s : {SIGHUP, SIGALRM, SIGQUIT}) {
        struct sigaction current{};
        if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, s);
    }
    return set;
}

void server_facade::block_signals() {
    // A peer that closes while we write must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = wait_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int server_facade::run() {
    block_signals();
    const app_config_unit& core = server_config::instance()->get_core();
    const int threads = config_value<int>(core, "core", "pool_thread");
    const int vantora = config_value<int>(core, "core", "pool_vantora");
    if (threads < 1 || vantora < 1)
        start_error(exception_codes::invalid_argument,
                    format::format_v("core.pool_thread (%d) and core.pool_vantora (%d) must be at least 1", threads, vantora),
                    __LINE__);

    main_pool_->start(threads);
    crypto_pool_->init(main_pool_, server_kkp_, server_kkp_password_, static_cast<std::size_t>(vantora));
    if (log_server::is_open()) {
        main_pool_->add_timer([] { log_server::collect(); }, collect_seconds, false);
        main_pool_->add_timer([] { log_server::rotate(); }, rotate_seconds, false);
    }
    main_pool_->add_timer([] { statistics(); }, statistics_seconds, true);

    // The agents' channel hands the stored inbox to the stations before its server listens.
    log_client_ptr log = log_server::get_client();
    agents_.run(server_kkp_password_);
    if (server_config::instance()->is_queue_agent())
        log->write("Agents' channel: listening on port %d", agents_.queue().local_port());
    manager_->run(server_kkp_password_);
    if (server_config::instance()->is_queue_manager())
        log->write("Console channel: listening on port %d", manager_->local_port());

    const sigset_t set = wait_set();
    for (;;) {
        int received = 0;
        if (::sigwait(&set, &received) != 0) continue;
        if (received == SIGTERM || received == SIGINT || received == SIGHUP) {
            log->write("Signal %d: stopping", received);
            break;
        }
        log->write("Signal %d", received);
    }
    close_->signal();
    return 0;
}

void server_facade::destroy() {
    close_->signal();
    try {
        manager_->close();
    } catch (...) {
        log_failure("Closing the manager console");
    }
    try {
        agents_.close();
    } catch (...) {
        log_failure("Closing the agents' channel");
    }
    try {
        crypto_pool_->close();
    } catch (...) {
        log_failure("Closing the Diffie-Hellman pool");
    }
    // Always, so that no worker outlives the shutdown.
    try {
        main_pool_->close();
    } catch (...) {
        log_failure("Closing the main pool");
    }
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
