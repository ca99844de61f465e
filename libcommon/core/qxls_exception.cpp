// The exception type and the table of error texts.
#include "libcommon/core/qxls_exception.h"

#include <execinfo.h>
#include <glib.h>
#include <libintl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libcommon/tools/crashcontrol.h"

namespace qx {

std::unordered_map<int, std::string>& exception_codes::messages_() {
    static std::unordered_map<int, std::string> table;
    return table;
}

namespace {

const char* const english_texts[] = {
    "Success",
    "Undefined",
    "The workstation is registered",
    "The user is registered",
    "Station id not found",
    "Invalid argument",
    "Database not open",
    "Key mismatch or data is corrupted",
    "The user(%s) not found",
    "The template not found",
    "The action not found",
    "The file(%s) not found",
    "Cryptoplugin error (%d)",
    "%s(%d)",
    "Access denied",
    "The main keypair not found",
    "Undefined behavior",
    "The admin not unique",
    "The field \"%s\" not found",
    "The passwords not equal",
    "The password not strength",
    "The filter is wrong",
    "The file is serverkey is not found",
    "The function (%s) is not found",
    "Load shared object: %s",
    "Invalid password",
    "Container is invalid",
    "The file is agents config is not found",
    "Agent not found",
};

}  // namespace

std::string exception_codes::get_message(int code) {
    static std::once_flag built;
    std::call_once(built, [] {
        int n = 0;
        for (const char* text : english_texts) messages_().emplace(n++, dgettext("qxlsd", text));
    });
    auto it = messages_().find(code);
    return it == messages_().end() ? std::string() : it->second;
}

std::size_t exception_codes::table_size() {
    get_message(0);
    return messages_().size();
}

class qxls_exception::trace {
public:
    std::atomic<int> references{1};
    void* frames[crashcontrol::max_frames];
    int size = 0;
    std::once_flag symbolised;
    std::string text;
};

void qxls_exception::trace_ptr::acquire() noexcept {
    if (t_ != nullptr) t_->references.fetch_add(1, std::memory_order_relaxed);
}

void qxls_exception::trace_ptr::release() noexcept {
    if (t_ != nullptr && t_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t_;
}

qxls_exception::trace* qxls_exception::capture_trace() {
    auto* out = new trace;
    out->size = ::backtrace(out->frames, crashcontrol::max_frames);
    return out;
}

const std::string& qxls_exception::backtrace() const {
    static const std::string none;
    if (!trace_) return none;
    std::call_once(trace_->symbolised, [t = trace_.get()] {
        if (t->size > 0) t->text = crashcontrol::stacktrace2str(crashcontrol::StacktraceAddr(t->frames, t->size, 3, 2));
    });
    return trace_->text;
}

qxls_exception::qxls_exception(const std::string& message, int code, std::string backtrace,
                               const std::string_view& file, int line, qx_error kind)
    : std::runtime_error(message), code_(code), kind_(kind), file_(file), line_(line) {
    if (!backtrace.empty()) {
        trace_ = trace_ptr(new trace);
        trace_->text = std::move(backtrace);
    }
}

qxls_exception::qxls_exception(qx_error kind, int code, trace* frames, std::string_view file, int line)
    : std::runtime_error(converter(kind, exception_codes::get_message(code))), trace_(frames), code_(code), kind_(kind),
      file_(file), line_(line) {}

qxls_exception::qxls_exception(const std::string& message, int code, qx_error kind)
    : std::runtime_error(message), code_(code), kind_(kind) {}

qxls_exception::qxls_exception(qx_error kind, const std::string& message, int code, trace_ptr frames,
                               const std::string_view& file, int line)
    : std::runtime_error(message), trace_(std::move(frames)), code_(code), kind_(kind), file_(file), line_(line) {}

const char* qxls_exception::what() const noexcept {
    if (file_.empty() || line_ == 0) return std::runtime_error::what();
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%s (%s:%d)", std::runtime_error::what(), file_.data(), line_);
    try {
        buffer_ = buffer;
    } catch (...) {
        return std::runtime_error::what();
    }
    return buffer_.c_str();
}

std::string qxls_exception::converter(qx_error kind, const std::string& text) {
    switch (kind) {
    case e_system: return "System:" + text;
    case e_internal: return "Internal:" + text;
    case e_database: return "Database:" + text;
    default: return text;
    }
}

std::string qxls_exception::converter(const GError* error, const std::string& text) {
    std::string out = (error != nullptr && error->message != nullptr) ? error->message : "";
    return out + text;
}

const char* qxls_exception::glib_error_text(int error) { return g_strerror(error); }

std::string qxls_exception::system_text(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace qx
