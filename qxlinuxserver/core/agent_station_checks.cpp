// Checks of the sending station and of the resource rows it may act on.
#include "qxlinuxserver/core/agent_station_checks.h"

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/agent_station.h"

namespace qx::station_checks {

void refuse(int Code, const char* File, int Line) {
    qxls_exception::throw_exception(e_internal, Code, true, File, Line);
}

db_row_id own_station(const std::shared_ptr<storage_row::aw>& Station, station_kind Kind) {
    if (!Station || Station->isAfs() != (Kind == station_kind::fs_agent))
        refuse(exception_codes::access_denied, QX_FILE, __LINE__);
    return Station->get<long long>("id");
}

resource_rows resource_owners(entities_db& Db, const uuid& Uuid) {
    return Db.select_rows<storage_row::resource>(db_select::resource().owners(Uuid));
}

bool user_resource_of(const storage_row::resource& Row, db_row_id AwId) {
    return AwId != 0 && Row.userid() != 0 && Row.get<long long>("ownerAwId") == AwId;
}

// A console's grant links the workstation too: a link counts as holding only for a resource that
// is no user's and no file-system agent's.
bool aw_resource_of(const storage_row::resource& Row, db_row_id AwId) {
    return AwId != 0 && Row.awid() == AwId && Row.userid() == 0 && Row.afsid() == 0;
}

bool afs_resource_of(const storage_row::resource& Row, db_row_id AfsId) {
    return AfsId != 0 && Row.afsid() == AfsId;
}

bool held_by(const storage_row::resource& Row, db_row_id Station, station_kind Kind) {
    if (Kind == station_kind::fs_agent) return afs_resource_of(Row, Station);
    return user_resource_of(Row, Station) || aw_resource_of(Row, Station);
}

bool granted(entities_db& Db, db_row_id Station, db_row_id ResId) {
    return !Db.select(db_select::access_lists().awid_resid(Station, ResId)).empty();
}

bool discarded(const storage_row::resource& Row) {
    return Row.get<bool>("isDelete");
}

void check_uuid(const uuid& Uuid) {
    if (Uuid.is_null()) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
}

void check_size(const property<std::string>& Value, std::size_t Max) {
    if (Value.get_dirty() && Value.get().size() > Max) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
}

void check_size(const property<bytes>& Value, std::size_t Max) {
    if (Value.get_dirty() && Value.get().size() > Max) refuse(exception_codes::invalid_argument, QX_FILE, __LINE__);
}

const std::vector<std::string>& reported_columns() {
    static const std::vector<std::string> lColumns = {"algId",  "size", "fsType",     "mountPoint", "description",
                                                      "access", "folder", "name", "liveStatus", "initStatus"};
    return lColumns;
}

}  // namespace qx::station_checks
