// Console actions 304, 352 and 353: the event journal that agents fill, and the notifications of
// the event database, paged and written by consoles.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/events.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/manager_console.h"
#include "qxlinuxserver/core/manager_console_support.h"

namespace qx {

namespace {

// The journal keeps uuids as 16 bytes or as uuid values; the console reads their text.
void uuid_text(const storage_row::event& Row, const char* Column, property<std::string>& Field) {
    if (!Row.is_value(Column)) return;
    uuid lId = Row.get<uuid>(Column);
    if (lId.is_null()) {
        const bytes lBytes = Row.get<bytes>(Column);
        if (lBytes.size() != 16) return;
        lId = lBytes;
    }
    if (!lId.is_null()) Field = static_cast<std::string>(lId);
}

std::string local_now() {
    const std::time_t lNow = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm lTm{};
    localtime_r(&lNow, &lTm);
    char lText[32];
    std::strftime(lText, sizeof lText, "%Y-%m-%dT%H:%M:%S", &lTm);
    return lText;
}

}  // namespace

manager::response_ptr manager_console::exe_events(manager::request_ptr Request) {
    // One statement reads a consistent journal; no transaction holds the writers back.
    db_select::events lSelect;
    const console_support::page lPage = console_support::page_of(Request->data);
    if (Request->data.offset.get_dirty() || Request->data.limit.get_dirty())
        lSelect.page(lPage.offset.get(), lPage.limit.get());
    const auto lRows = entities()->select_rows<storage_row::event>(std::move(lSelect));
    std::vector<std::shared_ptr<manager::event>> lRecords;
    lRecords.reserve(lRows.size());
    for (const auto& lRow : lRows) {
        auto lRecord = storage_row::transform::to_message<manager::event>(lRow);
        uuid_text(*lRow, "uuid", lRecord->uuid);
        uuid_text(*lRow, "resUuid", lRecord->res_uuid);
        lRecords.push_back(std::move(lRecord));
    }
    return smart_builder::shared(manager::response().statuscode(0).records(lRecords));
}

manager::response_ptr manager_console::exe_read_notify(manager::request_ptr Request) {
    const console_support::page lPage = console_support::page_of(Request->data);
    const auto lRows = notify_store()->select(db_select::notify().all(lPage.offset, lPage.limit, Request->data.filter));
    manager::response lReply = manager::response().statuscode(0);
    console_support::count(lReply, lRows);
    lReply.records(storage_row::transform::to_messages<manager::notify>(lRows));
    return smart_builder::shared(std::move(lReply));
}

manager::response_ptr manager_console::exe_write_notify(manager::request_ptr Request) {
    console_support::bound_records(Request->data);
    std::vector<std::shared_ptr<manager::notify>> lRecords;
    Request->data.records >> lRecords;
    // A notification without a date gets the time it arrived.
    const std::string lNow = local_now();
    for (auto& lRecord : lRecords)
        if (!lRecord->create_date.get_dirty() || lRecord->create_date.get().empty()) lRecord->create_date = lNow;
    const auto lRows = storage_row::transform::to_rows<storage_row::notify>(lRecords, storage_row::default_columns);
    auto lStore = notify_store();
    {
        trans_guard lGuard(lStore);
        for (const auto& lRow : lRows) lStore->insert(db_insert::notify().create(lRow));
        console_support::commit(lGuard);
    }
    return smart_builder::shared(manager::response().statuscode(0));
}

}  // namespace qx
