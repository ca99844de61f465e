// What the handlers of agents' resources, file-system agents and events check before they touch
// a row: the kind of the sending station, which rows of a resource uuid it holds or is granted,
// and the bounds of what one request may carry. Every refusal is an e_internal exception with
// its code; nothing here writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/core/array_archive.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/os/qxuuid.h"
#include "qxlinuxserver/core/entities_db.h"

namespace qx::station_checks {

// Bounds beside the station's own (records, names, containers, dates).
inline constexpr std::size_t max_text = 4096;      // descriptions, folders, mount points, texts
inline constexpr std::size_t max_listing = 65536;  // a diagnostics listing

enum class station_kind { workstation, fs_agent };

// Not deleted, not in live status 2, not blocked: a station or user the console has not put aside.
template <typename Row>
bool in_good_standing(const Row& Stored) {
    return !Stored.template get<bool>("isDelete") && !Stored.template get<bool>("isBlocked") &&
           Stored.template get<long>("liveStatus") != e_livestatus_delete;
}

// Throws e_internal with the code and a backtrace.
[[noreturn]] void refuse(int Code, const char* File, int Line);

// The id of the station's own aws row; access_denied when it has none or is of the other kind.
db_row_id own_station(const std::shared_ptr<storage_row::aw>& Station, station_kind Kind);

using resource_rows = std::vector<std::shared_ptr<storage_row::resource>>;

// Every row of that uuid, one per combination of owning links, in id order.
resource_rows resource_owners(entities_db& Db, const uuid& Uuid);

// A resource of a user enrolled on that workstation.
bool user_resource_of(const storage_row::resource& Row, db_row_id AwId);
// A resource linked to that workstation (by an agent's report or a console's grant).
bool aw_resource_of(const storage_row::resource& Row, db_row_id AwId);
bool afs_resource_of(const storage_row::resource& Row, db_row_id AfsId);
// What a station of that kind holds: its users' and its own resources, or its file-system ones.
bool held_by(const storage_row::resource& Row, db_row_id Station, station_kind Kind);
// Whether an access-list entry of that resource names the station.
bool granted(entities_db& Db, db_row_id Station, db_row_id ResId);
bool discarded(const storage_row::resource& Row);

// The first row that Pick accepts, or null.
template <typename Pick>
std::shared_ptr<storage_row::resource> first_of(const resource_rows& Rows, Pick&& Accept) {
    for (const auto& lRow : Rows)
        if (Accept(*lRow)) return lRow;
    return nullptr;
}

// invalid_argument for a nil uuid or a value over its bound (an absent value passes).
void check_uuid(const uuid& Uuid);
void check_size(const property<std::string>& Value, std::size_t Max);
void check_size(const property<bytes>& Value, std::size_t Max);

// The columns that an agent's report of a known resource changes.
const std::vector<std::string>& reported_columns();

// The update of a known resource by its row id: each reported column takes the record's value
// when the record carries it, else keeps the stored one; a discarded resource keeps its status.
template <typename Record>
void update_reported(entities_db& Db, const storage_row::resource& Stored, const std::shared_ptr<Record>& Report) {
    array_archive lGiven;
    Report->serialize(lGiven);  // only the members the agent sent
    const auto lSent = storage_row::transform::to_row<storage_row::resource>(Report)->get_row();
    const columns_type lStored = Stored.get_row();
    columns_type lParams;
    for (const std::string& lName : reported_columns()) {
        const bool lKeep = lGiven.array.count(lName) == 0 || (lName == "liveStatus" && discarded(Stored));
        auto lFrom = lStored.find(lName);
        if (lKeep && lFrom != lStored.end())
            lParams.insert_or_assign(lName, lFrom->second);
        else if (auto lNew = lSent.find(lName); !lKeep && lNew != lSent.end())
            lParams.insert_or_assign(lName, lNew->second);
        else
            lParams.insert_or_assign(lName, storage_row::default_columns.at(lName));
    }
    lParams["id"] = Stored.get<long long>("id");
    Db.update(db_update::resource().update_id(lParams));
}

}  // namespace qx::station_checks
