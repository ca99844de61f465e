// What the console's template, access-list and relay handlers share: reading a request's id list
// and records within bounds, checking a commit, writing a success audit record that names the
// administrator, and trying every mail after a commit.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libcommon/core/log/attrs.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/message_parts.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx::console_checks {

// Longest id list or records array a request may carry.
inline constexpr std::size_t max_items = static_cast<std::size_t>(manager_console::max_limit);

[[noreturn]] inline void invalid(std::string_view File, int Line) {
    qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, File, Line);
}

// The request's "ids" as 64-bit ids: given, integral and at most max_items, else invalid_argument.
inline std::vector<long long> ids(const field_data& Data) {
    if (!Data.ids.get_dirty() || Data.ids.get().size() > max_items) invalid(QX_FILE, __LINE__);
    try {
        return lexical_cast<std::vector<long long>>(Data.ids.get());
    } catch (const std::bad_any_cast&) {
        invalid(QX_FILE, __LINE__);
    }
}

// The request's "records" as records of type T, at most max_items of them.
template <typename T>
std::vector<std::shared_ptr<T>> records(const field_data& Data) {
    if (Data.records.array.size() > max_items) invalid(QX_FILE, __LINE__);
    std::vector<std::shared_ptr<T>> lList;
    Data.records >> lList;
    return lList;
}

// A numeric or flag column as a number, whichever alternative the back end read it into.
template <typename Row>
long long number(const Row& R, const std::string& Name) {
    return R.template get<long long>(Name) + R.template get<long>(Name) + R.template get<int>(Name) +
           (R.template get<bool>(Name) ? 1 : 0);
}

// A refused COMMIT fails the request; the guard has rolled back.
inline void commit(trans_guard& Guard) {
    if (const int lResult = Guard.commit(); lResult != 0)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "The transaction is not committed", lResult);
}

// One notice-level success record of the administrator running the command.
inline void audit(log::action_type Type, const std::string& Text) {
    const manager_console::caller lCaller = manager_console::current_caller();
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{Type} << log::action{Text}
                     << log::login{lCaller.login} << log::shost{lCaller.address};
}

// Mail to several stations after a commit: every send is tried; the failed ones are reported
// together once all were tried, with the first failure's code.
struct mail_batch {
    struct send {
        std::string target;  // how the failure names the station
        std::function<void()> run;
    };
    std::vector<send> sends;

    void add(std::string Target, std::function<void()> Run) { sends.push_back({std::move(Target), std::move(Run)}); }

    void run_all() const {
        std::string lFailed;
        std::string lFirst;
        int lCode = 0;
        for (const send& s : sends) {
            try {
                s.run();
            } catch (const qxls_exception& e) {
                if (lCode == 0) {
                    lCode = e.code();
                    lFirst = e.std::runtime_error::what();
                }
                lFailed += (lFailed.empty() ? "" : ", ") + s.target;
            } catch (const std::exception& e) {
                if (lCode == 0) {
                    lCode = exception_codes::undefined;
                    lFirst = e.what();
                }
                lFailed += (lFailed.empty() ? "" : ", ") + s.target;
            }
        }
        if (lCode != 0)
            throw qxls_exception(lFirst + " (mail not stored for " + lFailed + ")", lCode, std::string(), QX_FILE,
                                 __LINE__);
    }
};

}  // namespace qx::console_checks
