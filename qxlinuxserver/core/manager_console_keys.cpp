// The console channel's key source: key parameters and session keys of active administrators,
// read from the entity store's auth rows and kept in the console's two caches.
#include <algorithm>
#include <utility>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx {

namespace {
constexpr long livestatus_active = 3;
}

bool manager_console::is_active_admin(const bytes& Id, storage_row::auth* Row) {
    auto lRow = entities()->select(db_select::auth().admin_by_kkpid(Id, livestatus_active));
    if (!lRow) return false;
    if (Row != nullptr) *Row = *lRow;
    return true;
}

void manager_console::refuse(const bytes& Id) {
    syslog::notice() << log::attribute_value<log::attribute::result>{false} << log::action_id{log::qxauth}
                     << log::action{"Administrator authentication completed"} << log::login{hex_station(Id)};
    qxls_exception::throw_exception(e_internal, exception_codes::station_id, true, QX_FILE, __LINE__);
}

void manager_console::authid_data(const bytes& Id, authid_type Type, bytes& Key) {
    if (Type == e_kparam) {
        // The standing is read every time: a change made outside this process counts at once.
        storage_row::auth lRow;
        if (!is_active_admin(Id, &lRow)) refuse(Id);
        qx::lock_guard lock(lock_kparam_);
        auto lFound = cache_kparam_.find(Id);
        if (lFound == cache_kparam_.end()) lFound = cache_kparam_.emplace(Id, lRow.kparam()).first;
        Key = lFound->second;
        return;
    }
    if (Type != e_symmkey) return;
    if (Key.empty()) {
        storage_row::auth lRow;
        if (!is_active_admin(Id, &lRow)) refuse(Id);
        qx::lock_guard lock(lock_symm_keys_);
        auto lFound = cache_symm_keys_.find(Id);
        Key = lFound != cache_symm_keys_.end() ? lFound->second : lRow.symmkey();
        return;
    }
    qx::lock_guard lStoring(lock_key_store_);
    int lChanged = 0;
    {
        trans_guard lGuard(entities());
        lChanged = entities()->update(db_update::auth().symmkey(storage_row::auth().symmkey(Key).kkpid(Id)));
        if (lChanged != 1) {
            lGuard.rollback();
            qxls_exception::throw_exception(e_internal, exception_codes::station_id, true, QX_FILE, __LINE__);
        }
        if (const int lResult = lGuard.commit(); lResult != 0)
            qxls_exception::throw_exception(e_database, exception_codes::db_error, false, QX_FILE, __LINE__,
                                            "The transaction is not committed", lResult);
    }
    {
        qx::lock_guard lock(lock_symm_keys_);
        cache_symm_keys_[Id] = Key;
    }
    forget_frames(Id);
}

void manager_console::authid_reset(const bytes& Id) {
    entities()->update(db_update::auth().symmkey(storage_row::auth().symmkey(bytes()).kkpid(Id)));
    {
        qx::lock_guard lock(lock_symm_keys_);
        cache_symm_keys_.erase(Id);
    }
    forget_frames(Id);
}

void manager_console::authid_reset(const bytes& Id, const bytes& Key) {
    if (Key.empty()) return;
    // One statement clears the stored key only while it is still Key: a key that another
    // connection stored after this frame's check stays.
    entities()->update(db_update::auth().symmkey_reset(Id, Key));
    {
        qx::lock_guard lock(lock_symm_keys_);
        auto lFound = cache_symm_keys_.find(Id);
        if (lFound != cache_symm_keys_.end() && lFound->second == Key) cache_symm_keys_.erase(lFound);
    }
    qx::lock_guard lock(lock_frames_);
    if (auto lSeen = frames_.find(Id); lSeen != frames_.end()) {
        std::erase_if(lSeen->second, [&Key](const seen_frames& S) { return S.key == Key; });
        if (lSeen->second.empty()) frames_.erase(lSeen);
    }
}

}  // namespace qx
