// Crash control: SIGSEGV and terminate handlers printing symbolised backtraces to stderr.
#include "libcommon/tools/crashcontrol.h"

// bfd.h refuses to be included unless the including package names itself.
#ifndef PACKAGE
#define PACKAGE "qxlsd"
#endif
#ifndef PACKAGE_VERSION
#define PACKAGE_VERSION "1"
#endif
#include <bfd.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "libcommon/tools/thread_annotations.h"

namespace qx {

namespace {

// Serialises all BFD work and the table of open objects.
std::recursive_timed_mutex bfd_lock;  // recursive: a crash inside BFD work may come back to it
// Set once a handler runs: the dying thread must not wait for ever on bfd_lock, which it may hold.
std::atomic<bool> dying{false};
// Thread id of the thread inside a handler; 0 when none.
std::atomic<long> handler_thread{0};

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// A report that cannot finish (a lock the fault left held: the allocator's, stderr's) still ends
// the process: a timer made at set-up, armed by the handler (timer_settime is async-signal-safe),
// sends a signal whose handler exits at once.
constexpr int report_deadline_seconds = 30;
timer_t report_deadline;
std::atomic<bool> report_deadline_made{false};

void report_deadline_passed(int) { ::_exit(1); }

void make_report_deadline() {
    if (report_deadline_made.load()) return;
    const int signal = SIGRTMIN + 2;
    struct sigaction action {};
    action.sa_handler = &report_deadline_passed;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    if (::timer_create(CLOCK_MONOTONIC, &event, &report_deadline) != 0) return;
    report_deadline_made = true;
}

void arm_report_deadline() {
    if (!report_deadline_made.load()) return;
    itimerspec when{};
    when.it_value.tv_sec = report_deadline_seconds;
    ::timer_settime(report_deadline, 0, &when, nullptr);
}

// Lets only the first thread into a handler. The same thread coming back (a crash inside the
// handler) ends the process at once; other threads wait for the first one to end the process.
bool enter_handler() {
    long self = current_tid();
    long expected = 0;
    if (handler_thread.compare_exchange_strong(expected, self)) {
        dying = true;
        return true;
    }
    if (expected == self) return false;
    for (;;) ::pause();
}

class bfd_guard {
public:
    bfd_guard() {
        // The dying thread may have crashed inside BFD with the lock held; it carries on regardless.
        // Every other thread still waits: BFD must never run on two threads at once.
        if (!dying || handler_thread.load() != current_tid())
            bfd_lock.lock();
        else
            locked_ = bfd_lock.try_lock_for(std::chrono::seconds(2));
    }
    ~bfd_guard() {
        if (locked_) bfd_lock.unlock();
    }
    bfd_guard(const bfd_guard&) = delete;
    bfd_guard& operator=(const bfd_guard&) = delete;

private:
    bool locked_ = true;
};

// Search record of one address in one loaded object.
struct object_match {
    unsigned long address;     // absolute address looked for
    const char* name = nullptr;  // object's file name ("" for the main program)
    unsigned long relative = 0;  // address minus the object's load base
    bool found = false;
};

int shared_lib_callback(struct dl_phdr_info* info, std::size_t, void* data) {
    auto* match = static_cast<object_match*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        unsigned long begin = info->dlpi_addr + ph.p_vaddr;
        if (match->address >= begin && match->address < begin + ph.p_memsz) {
            match->name = info->dlpi_name;
            match->relative = match->address - info->dlpi_addr;
            match->found = true;
            return 1;
        }
    }
    return 0;
}

// Search record of one address within one BFD.
struct line_search {
    bfd_vma pc;
    asymbol** symbols = nullptr;
    const char* file = nullptr;
    const char* function = nullptr;
    unsigned int line = 0;
    bool found = false;
};

void process_section(bfd* abfd, asection* section, void* data) {
    auto* search = static_cast<line_search*>(data);
    if (search->found) return;
    if ((bfd_section_flags(section) & SEC_ALLOC) == 0) return;
    bfd_vma vma = bfd_section_vma(section);
    if (search->pc < vma || search->pc >= vma + bfd_section_size(section)) return;
    // A return address points past the call; step back into the call instruction.
    search->found = bfd_find_nearest_line(abfd, section, search->symbols, search->pc - vma - 1, &search->file,
                                          &search->function, &search->line);
}

// One object file opened for symbolisation, with its symbol table.
struct open_object {
    bfd* abfd = nullptr;
    asymbol** symbols = nullptr;
};

// Objects stay open for the life of the process: libbfd keeps per-BFD caches of the debugging
// information that bfd_close does not give back in full, so reopening the file for every address
// would leak a few hundred kilobytes per backtrace. Guarded by bfd_lock; never destroyed, so a
// late backtrace on another thread cannot meet a destroyed map.
std::unordered_map<std::string, open_object>& open_objects() {
    static auto* objects = new std::unordered_map<std::string, open_object>();
    return *objects;
}

// The open object of path, or nullptr with the backtrace line that says why not. Failures are
// not remembered: the file may be readable next time.
const open_object* find_object(const std::string& path, std::string& error) {
    static const unsigned int bfd_version = bfd_init();
    static_cast<void>(bfd_version);
    auto& objects = open_objects();
    if (auto it = objects.find(path); it != objects.end()) return &it->second;

    bfd* abfd = bfd_openr(path.c_str(), nullptr);
    if (abfd == nullptr) {
        error = "Cannot open the binary file '" + path + "'\n";
        return nullptr;
    }
    if (bfd_check_format(abfd, bfd_archive)) {
        bfd_close(abfd);
        error = "Cannot get addresses from the archive '" + path + "'\n";
        return nullptr;
    }
    char** matching = nullptr;
    if (!bfd_check_format_matches(abfd, bfd_object, &matching)) {
        std::free(matching);
        bfd_close(abfd);
        error = "Unknown format of the binary file '" + path + "'\n";
        return nullptr;
    }

    open_object object{abfd};
    if ((bfd_get_file_flags(abfd) & HAS_SYMS) != 0) {
        // As addr2line does: the ordinary symbols, else the dynamic ones.
        void* minisyms = nullptr;
        unsigned int size = 0;
        long count = bfd_read_minisymbols(abfd, false, &minisyms, &size);
        if (count == 0) {
            std::free(minisyms);
            minisyms = nullptr;
            count = bfd_read_minisymbols(abfd, true, &minisyms, &size);
        }
        if (count < 0) {
            std::free(minisyms);
            bfd_close(abfd);
            error = "Failed to load the symbol table from '" + path + "'\n";
            return nullptr;
        }
        object.symbols = static_cast<asymbol**>(minisyms);
    }
    return &objects.emplace(path, object).first->second;
}

// Lines already worked out, by object path and relative address. A lock of its own, held only for a
// look-up or an insert: printing a known frame never waits on BFD work of another thread.
qx::mutex memo_lock;
std::unordered_map<std::string, std::string>& memo() QX_REQUIRES(memo_lock) {
    static auto* lines = new std::unordered_map<std::string, std::string>();  // never destroyed, as above
    return *lines;
}

std::string hex_address(unsigned long address) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lx", address);
    return buffer;
}

}  // namespace

crashcontrol::StacktraceAddr::StacktraceAddr(void* const* Stacktrace, int Size, int StacktraceStart,
                                             int StacktraceDepth) {
    if (StacktraceDepth >= 0 && StacktraceDepth < Size - StacktraceStart)
        buffer_.assign(Stacktrace + StacktraceDepth, Stacktrace + (Size - StacktraceStart));
}

bool crashcontrol::set_crash_monitoring() {
    if (reg_backtrace(&crash_handler, SIGSEGV) != 0) {
        std::fprintf(stderr, "error setting signal handler for %d (%s)\n", SIGSEGV, strsignal(SIGSEGV));
        std::exit(1);
    }
    std::set_terminate(&terminate_handler);
    make_report_deadline();
    return true;
}

int crashcontrol::reg_one(handler_sigaction handler, int signal) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(signal, &action, nullptr);
}

void crashcontrol::crash_handler(int signal, siginfo_t*, void*) {
    if (!enter_handler()) ::_exit(1);
    arm_report_deadline();
    std::fprintf(stderr, "Signal: %s(%d)\n", strsignal(signal), signal);
    backtrace_stderr();
    std::fflush(stderr);
    // No atexit handlers or static destructors: the process state is not trusted any more.
    ::_exit(1);
}

void crashcontrol::terminate_handler() {
    if (enter_handler()) {
        arm_report_deadline();
        std::fputs("Terminate handler:\n", stderr);
        backtrace_exception();
        std::fflush(stderr);
    }
    std::abort();
}

__attribute__((noinline)) void crashcontrol::backtrace_stderr() {
    void* frames[max_frames];
    int size = ::backtrace(frames, max_frames);
    std::string text = stacktrace2str(StacktraceAddr(frames, size, 3, 3));
    std::fputs(text.c_str(), stderr);
}

void crashcontrol::backtrace_exception() {
    if (std::exception_ptr current = std::current_exception()) {
        std::type_info* type = abi::__cxa_current_exception_type();
        std::string name = type != nullptr ? type->name() : "";
        int status = 0;
        char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) name = demangled;
        std::free(demangled);
        std::fprintf(stderr, "Terminating with uncaught exception of type %s", name.c_str());
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::fprintf(stderr, " with: %s\n", e.what());
        } catch (...) {
            std::fputs(" undefined exception", stderr);
        }
    }
    backtrace_stderr();
}

__attribute__((noinline)) std::string crashcontrol::backtrace(int Start, int Depth) {
    void* frames[max_frames];
    int size = ::backtrace(frames, max_frames);
    return stacktrace2str(StacktraceAddr(frames, size, Start, Depth));
}

std::string crashcontrol::stacktrace2str(StacktraceAddr&& addresses) {
    std::string text;
    if (addresses.get_size() == 0) return text;
    for (std::size_t i = 0; i < addresses.get_size(); ++i) {
        object_match match{reinterpret_cast<unsigned long>(addresses.get_address(i))};
        dl_iterate_phdr(&shared_lib_callback, &match);
        if (!match.found) return "dl_iterate_phdr() didn't find a match\n";
        std::string path = (match.name == nullptr || *match.name == '\0') ? "/proc/self/exe" : match.name;
        text += addr2str(path, match.relative);
    }
    return text;
}

namespace {

// addr2str without the memo; remember tells whether the line may be kept (the object was read).
std::string resolve(const std::string& path, unsigned long address, bool& remember) {
    bfd_guard guard;
    std::string error;
    const open_object* object = find_object(path, error);
    remember = object != nullptr;
    if (object == nullptr) return error;

    line_search search{static_cast<bfd_vma>(address), object->symbols};
    bfd_map_over_sections(object->abfd, &process_section, &search);
    std::string file = search.file != nullptr ? search.file : "";
    std::string function = search.function != nullptr ? search.function : "";

    if (!search.found) return "File unknown, address: 0x" + hex_address(address) + "\n";
    if (file.empty()) return "File unknown, in " + crashcontrol::demangle_function_name(function) + "\n";
    std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    return "File " + file + ":" + std::to_string(search.line) + ", in " + crashcontrol::demangle_function_name(function) +
           "\n";
}

}  // namespace

std::string crashcontrol::addr2str(const std::string& path, unsigned long address) {
    // A dying thread may have crashed with the memo's lock held: it goes straight to BFD.
    const bool use_memo = !dying;
    std::string key = path + '\0' + hex_address(address);
    if (use_memo) {
        qx::lock_guard<qx::mutex> lock(memo_lock);
        if (auto it = memo().find(key); it != memo().end()) return it->second;
    }
    bool remember = false;
    std::string line = resolve(path, address, remember);
    if (use_memo && remember) {
        qx::lock_guard<qx::mutex> lock(memo_lock);
        memo().emplace(std::move(key), line);
    }
    return line;
}

std::string crashcontrol::demangle_function_name(const std::string& name) {
    if (name.empty()) return "??";
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = name + "()";
    if (status == 0 && demangled != nullptr) {
        std::string text = demangled;
        // Only a text ending in its parameter list reads as a function; "... const" does not.
        if (text.empty() || text.back() == ')') out = std::move(text);
    }
    std::free(demangled);
    return out;
}

}  // namespace qx
