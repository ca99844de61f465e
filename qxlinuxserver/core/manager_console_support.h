// Small pieces every console handler family uses: the checked commit, bounded id lists, the
// page total, and the success audit record that names the administrator asking.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/entities_db.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx::console_support {

// A refused COMMIT fails the request; the guard has rolled back.
inline void commit(trans_guard& Guard) {
    if (const int lResult = Guard.commit(); lResult != 0)
        qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__,
                                        "The transaction is not committed", lResult);
}

// The request's "ids" as 64-bit ids (std::bad_any_cast for another element); a list longer
// than the console accepts is an invalid argument.
inline std::vector<long long> ids_of(const field_data& Data) {
    if (Data.ids.get().size() > manager_console::max_ids)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
    return lexical_cast<std::vector<long long>>(Data.ids.get());
}

// "totalCount" of a page from its first row, when there is one.
template <typename Row>
void count(manager::response& Reply, const std::vector<std::shared_ptr<Row>>& Rows) {
    if (!Rows.empty()) Reply.count(rows_type{Rows.front()->get_row()});
}

// A change made by a console, at notice level, with the administrator's key-container id.
inline void audit(log::action_type Type, const std::string& Text) {
    const manager_console::caller lCaller = manager_console::current_caller();
    syslog::notice() << log::attribute_value<log::attribute::result>{true} << log::action_id{Type}
                     << log::action{Text} << log::login{lCaller.login} << log::shost{lCaller.address};
}

}  // namespace qx::console_support

namespace qx::console_support {

// The page a listing asks for: a negative offset is refused, the limit as the console clamps it.
struct page {
    property<long long> offset;
    property<long long> limit;
};
inline page page_of(const field_data& Data) {
    if (Data.offset.get_dirty() && Data.offset.get() < 0)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
    page lPage;
    lPage.offset = manager_console::paging_offset(Data);
    lPage.limit = manager_console::paging_limit(Data);
    return lPage;
}

// A record list longer than the console accepts is an invalid argument.
inline void bound_records(const field_data& Data) {
    if (Data.records.array.size() > manager_console::max_ids)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, false, QX_FILE, __LINE__);
}

}  // namespace qx::console_support
