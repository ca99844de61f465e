// The console endpoint: construction with the action map, start and stop of the console channel,
// and the dispatch of one command from its encrypted frame to its encrypted reply.
#include "qxlinuxserver/core/manager_console.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/os/qxlssyslog.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_config.h"
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

namespace {

thread_local manager_console::caller current_{};

// Failure texts can carry pieces of the request (a parser's message): bounded in the audit
// record and in the reply.
constexpr std::size_t max_failure_text = 512;

// Cuts Text to at most Size bytes without splitting a UTF-8 sequence; true when it was cut.
bool cut_utf8(std::string& Text, std::size_t Size) {
    if (Text.size() <= Size) return false;
    std::size_t lEnd = Size;
    while (lEnd > 0 && (static_cast<unsigned char>(Text[lEnd]) & 0xC0) == 0x80) --lEnd;
    Text.resize(lEnd);
    return true;
}

std::string bounded(std::string Text) {
    if (cut_utf8(Text, max_failure_text)) Text += "...";
    return Text;
}

// The reply's "from": the failure's kind and message without the throw site, and without what
// only the server should see (a plug-in's error number, a database's DETAIL lines).
std::string public_text(const qxls_exception& e) {
    std::string text = e.std::runtime_error::what();
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
    if (const auto detail = text.find("DETAIL"); detail != std::string::npos) text.erase(detail);
    if (e.code() == exception_codes::cryptoplugin_error)
        if (const auto open = text.rfind(" ("); open != std::string::npos) text.erase(open);
    while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
    return bounded(std::move(text));
}

// An error-level audit record of a failed command, naming the administrator who asked.
void audit_failure(const std::string& Text) {
    syslog::error() << log::action{bounded(Text)} << log::login{current_.login} << log::shost{current_.address};
}

}  // namespace

manager_console::manager_console() : manager_console(console_services{}) {}

manager_console::manager_console(console_services Services) : services_(std::move(Services)) {
    const auto entry = [this](manager::response_ptr (manager_console::*Handler)(manager::request_ptr)) {
        return [this, Handler](manager::request_ptr Request) { return (this->*Handler)(std::move(Request)); };
    };
    for (action_exeid a : {e_action_dic_rec_type, e_action_dic_fs_type, e_action_dic_status, e_action_dic_resource_type,
                           e_action_dic_alg, e_action_dic_evtype, e_action_dic_msg, e_action_dic_cmd})
        actions_[a] = entry(&manager_console::exe_dictionary);
    actions_[e_action_server_cfg] = entry(&manager_console::exe_server_cfg);
    for (action_exeid a : {e_action_aws, e_action_aws_livestatus, e_action_aws_resource, e_action_aws_kkp})
        actions_[a] = entry(&manager_console::exe_aw);
    actions_[e_action_access_list_add] = entry(&manager_console::exe_access_list_add);
    actions_[e_action_access_list_delete] = entry(&manager_console::exe_access_list_delete);
    actions_[e_action_access_list_clean] = entry(&manager_console::exe_access_list_clean);
    for (action_exeid a : {e_action_template_add_aw, e_action_template, e_action_template_create, e_action_template_delete,
                           e_action_template_aw, e_action_template_delete_aw})
        actions_[a] = entry(&manager_console::exe_template);
    actions_[e_action_users] = entry(&manager_console::exe_users);
    actions_[e_action_admins] = entry(&manager_console::exe_admins);
    actions_[e_action_users_set_status] = entry(&manager_console::exe_user_set_status);
    actions_[e_action_admins_set_secretkey] = entry(&manager_console::exe_admin_secretkey);
    actions_[e_action_user_kkpid_userid] = entry(&manager_console::exe_user_kkpid_userid);
    for (action_exeid a : {e_action_resource_userid, e_action_resource_create_user, e_action_resource_apply_users,
                           e_action_resources_user})
        actions_[a] = entry(&manager_console::exe_resource_user);
    for (action_exeid a : {e_action_resource_apply, e_action_resource_discard, e_action_resources_key,
                           e_action_resources_journal, e_action_resources_restype})
        actions_[a] = entry(&manager_console::exe_resource_common);
    for (action_exeid a : {e_action_resource_awid, e_action_resource_create_aw, e_action_resource_apply_aw,
                           e_action_resource_prepere_aw, e_action_resources_aw, e_action_resources_access_awid})
        actions_[a] = entry(&manager_console::exe_resource_aws);
    actions_[e_action_resources_all] = entry(&manager_console::exe_resource_all);
    actions_[e_action_resources_keycryptocopy] = entry(&manager_console::exe_resource_keycryptocopy);
    actions_[e_action_resources_cmd] = entry(&manager_console::exe_resources_cmd);
    actions_[e_action_events] = entry(&manager_console::exe_events);
    actions_[e_action_mainsecret] = entry(&manager_console::exe_server_mainsecret);
    actions_[e_action_agents_config] = entry(&manager_console::exe_agents_config);
    actions_[e_action_agents_config_all] = entry(&manager_console::exe_agents_config_all);
    actions_[e_action_afs] = entry(&manager_console::exe_afs);
    actions_[e_action_afs_resources] = entry(&manager_console::exe_afs_resources);
    actions_[e_action_read_notify] = entry(&manager_console::exe_read_notify);
    actions_[e_action_write_notify] = entry(&manager_console::exe_write_notify);
}

manager_console::~manager_console() { trans_.close(); }

entities_db_ptr manager_console::entities() const {
    if (services_.entities) return services_.entities();
    return db_facade::instance()->get_entities();
}

std::shared_ptr<dynamic_field> manager_console::dfield() const {
    if (services_.dfield) return services_.dfield();
    return db_facade::instance()->get_dfield();
}

void manager_console::run(const secure_string& AuthPass) { run(AuthPass, server_config::instance()->get_manager_socket()); }

void manager_console::run(const secure_string& AuthPass, const app_config_unit& ManagerSocket) {
    symmkey_pass_ = AuthPass;
    const auto active = ManagerSocket.find("active");
    const bool* on = active == ManagerSocket.end() ? nullptr : std::any_cast<bool>(&active->second);
    if (on == nullptr || !*on) return;
    pool_vantora_ptr pool = services_.crypto_pool ? services_.crypto_pool() : server_facade::instance()->get_crypto_pool();
    trans_.init(
        ManagerSocket, std::move(pool), [this](const manager_context_ptr& Context) { work_message(Context); },
        [this](const bytes& Id, authid_type Type, bytes& Key) { authid_data(Id, Type, Key); }, AuthPass);
}

void manager_console::close() { trans_.close(); }

long long manager_console::paging_offset(const field_data& Data) {
    const long long offset = Data.offset.get_dirty() ? Data.offset.get() : 0;
    return offset < 0 ? 0 : offset;
}

long long manager_console::paging_limit(const field_data& Data) {
    const long long limit = Data.limit.get_dirty() ? Data.limit.get() : default_limit;
    if (limit < 0) return default_limit;
    return limit > max_limit ? max_limit : limit;
}

std::string manager_console::audit_value(std::string_view Text) {
    std::string lOut;
    for (const char c : Text) {
        if (lOut.size() > max_audit_value) break;
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\')
            lOut += format::format_v("\\x%02x", static_cast<unsigned>(u));
        else
            lOut += c;
    }
    if (cut_utf8(lOut, max_audit_value)) {
        // Nor an escape: every backslash left starts one of four bytes.
        const std::size_t lSlash = lOut.rfind('\\');
        if (lSlash != std::string::npos && lSlash + 4 > lOut.size()) lOut.resize(lSlash);
        lOut += "...";
    }
    return lOut;
}

manager_console::caller manager_console::current_caller() { return current_; }

void manager_console::work_message(const manager_context_ptr& Context) {
    log_client_ptr lLog = log_server::get_client();
    const std::string lId = hex_station(Context->IdStation);
    current_ = caller{lId, Context->Address};
    manager::request_ptr lRequest;
    manager::response_ptr lReply;
    try {
        bytes lPlain = crypto::decrypt(Context->Key, symmkey_pass_, Context->IV, Context->Data);
        const bool lFits = Context->DataSize <= lPlain.size();
        if (lFits) lPlain.resize(static_cast<std::size_t>(Context->DataSize));
        Context->Data = std::move(lPlain);
        if (!lFits || !crypto::compare_hash(Context->Data, Context->DataHash)) {
            lLog->write("admin_in:Id %s", lId);
            lLog->write("admin_in:Size %lld", static_cast<long long>(Context->DataSize));
            forget_key(Context->IdStation, Context->Key);
            qxls_exception::throw_exception(e_internal, exception_codes::hash_mismatch, true, QX_FILE, __LINE__);
        }
        // The administrator's standing is read for every command, not only at the handshake.
        storage_row::auth lAdmin;
        if (!is_active_admin(Context->IdStation, &lAdmin))
            qxls_exception::throw_exception(e_internal, exception_codes::station_id, false, QX_FILE, __LINE__);
        // An authentic frame seen before under the stored key is a replay: refused, the key kept.
        // Frames under any other key need no record: that key can no longer be resumed. A resumed
        // connection, though, may be a peer replaying recorded frames: once its key is no longer
        // stored (a reset, a newer key) nothing tells its frames from replays, so none is served.
        const bool lStored = lAdmin.symmkey() == Context->Key;
        if (Context->Resumed && !lStored) {
            // A cached copy of a key that is no longer stored would be offered again and again.
            forget_key(Context->IdStation, Context->Key);
            qxls_exception::throw_exception(e_internal, exception_codes::hash_mismatch, false, QX_FILE, __LINE__);
        }
        if (lStored && !accept_frame(Context->IdStation, Context->Key, Context->IV, Context->DataHash))
            qxls_exception::throw_exception(e_internal, exception_codes::hash_mismatch, false, QX_FILE, __LINE__);
        // A reset between the read above and the record (another frame of this connection failing
        // its check) leaves a fresh record that a replay passes: the key is read once more.
        if (Context->Resumed) {
            storage_row::auth lAgain;
            if (!is_active_admin(Context->IdStation, &lAgain))
                qxls_exception::throw_exception(e_internal, exception_codes::station_id, false, QX_FILE, __LINE__);
            if (lAgain.symmkey() != Context->Key)
                qxls_exception::throw_exception(e_internal, exception_codes::hash_mismatch, false, QX_FILE, __LINE__);
        }
        if (Context->Verified) Context->Verified();
        lLog->write("admin_in:Id %s Size %lld", lId, static_cast<long long>(Context->DataSize));
        lRequest = message_factory::deserialize<manager::request>(Context->Data);
        // Only a value of the enumeration's range is looked up: 4294967297 is not action 1.
        const long lAction = lRequest->action.get();
        auto lEntry = actions_.end();
        if (lAction >= INT32_MIN && lAction <= INT32_MAX) lEntry = actions_.find(static_cast<action_exeid>(lAction));
        if (lEntry == actions_.end())
            qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
        lReply = lEntry->second(lRequest);
    } catch (const qxls_exception& e) {
        const bool lQuiet = e.code() == exception_codes::hash_mismatch && !audit_bad_frame(Context->IdStation);
        if (!lQuiet) audit_failure(e.log_text());
        if (!e.backtrace().empty())
            lLog->write("Exception:%s\n%s", std::string(e.log_text()), e.backtrace());
        else
            lLog->write("%s", std::string(e.log_text()));
        lReply = std::make_shared<manager::response>(manager::response().failure(e.code(), public_text(e)));
    } catch (const std::exception& e) {
        audit_failure(e.what());
        lLog->write("%s", std::string(e.what()));
        lReply = std::make_shared<manager::response>(manager::response().failure(exception_codes::undefined, bounded(e.what())));
    } catch (...) {
        const std::string lText = format::format_v("Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__);
        audit_failure(lText);
        lLog->write("%s", lText);
        lReply = std::make_shared<manager::response>(manager::response().failure(exception_codes::undefined, lText));
    }
    current_ = caller{};
    if (!lReply)
        lReply = std::make_shared<manager::response>(manager::response().failure(
            exception_codes::undefined, format::format_v("Exception:Undefined exception (%s:%d)", QX_FILE, __LINE__)));

    if (lRequest) {
        lReply->data.action = property<long>();
        lReply->data.actionId = property<std::string>();
        if (lRequest->action.get_dirty()) lReply->data.action = lRequest->action.get();
        if (lRequest->actionId.get_dirty()) lReply->data.actionId = lRequest->actionId.get();
    } else {
        lReply->data.action = 0L;
        lReply->data.actionId = std::string();
    }
    lReply->request = lRequest;

    bytes lText;
    try {
        lText = message_factory::serialize<manager::response, false>(lReply);
    } catch (const std::exception& e) {
        // A reply that cannot be written still answers: the failure alone, code 1.
        lLog->write("%s", std::string(e.what()));
        auto lFallback = std::make_shared<manager::response>(manager::response().failure(
            exception_codes::undefined, exception_codes::get_message(exception_codes::undefined)));
        if (lRequest && lRequest->actionId.get_dirty()) lFallback->data.actionId = lRequest->actionId.get();
        lFallback->data.action = lRequest ? lRequest->action.get() : 0L;
        lText = message_factory::serialize<manager::response, false>(lFallback);
    }
    Context->Data = std::move(lText);
    Context->DataHash = crypto::get_hash(Context->Data);
    Context->DataSize = Context->Data.size();
    Context->IV = crypto::get_iv();
    lLog->write("admin_out:Id %s Action %lld Size %lld", lId, static_cast<long long>(lReply->data.action.get()),
                static_cast<long long>(Context->DataSize));
    Context->Data = crypto::encrypt(Context->Key, symmkey_pass_, Context->IV, Context->Data);
    if (!Context->Complete)
        qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, __LINE__);
    Context->Complete(Context);
}

void manager_console::forget_key(const bytes& Id, const bytes& Key) {
    try {
        authid_reset(Id, Key);
    } catch (const std::exception& e) {
        // The frame's own failure stays the answer; the reset's is only logged.
        log_server::get_client()->write("%s", std::string(e.what()));
    }
}

bool manager_console::accept_frame(const bytes& Id, const bytes& Key, const bytes& Iv, const bytes& Hash) {
    bytes lFrame = Iv;
    lFrame.insert(lFrame.end(), Hash.begin(), Hash.end());
    bool lFull = false;
    bytes lDropped;
    {
        qx::lock_guard lock(lock_frames_);
        std::vector<seen_frames>& lKeys = frames_[Id];
        auto lSeen = std::find_if(lKeys.begin(), lKeys.end(), [&Key](const seen_frames& S) { return S.key == Key; });
        if (lSeen == lKeys.end()) {
            // A key of its own: what another key saw cannot come back under this one.
            if (lKeys.size() >= keys_remembered) {
                lDropped = std::move(lKeys.front().key);
                lKeys.erase(lKeys.begin());
            }
            lSeen = lKeys.insert(lKeys.end(), seen_frames{});
            lSeen->key = Key;
        }
        if (!lSeen->set.insert(lFrame).second) return false;
        lSeen->order.push_back(std::move(lFrame));
        if (lSeen->order.size() > replay_capacity) {
            lSeen->set.erase(lSeen->order.front());
            lSeen->order.pop_front();
            lFull = true;
        }
    }
    // A frame forgotten here must not be replayable on a resumed connection: the key stops being
    // offered for resumption (this connection keeps it). So does a key whose record was dropped.
    if (lFull) authid_reset(Id, Key);
    if (!lDropped.empty()) authid_reset(Id, lDropped);
    return true;
}

void manager_console::forget_frames(const bytes& Id) {
    qx::lock_guard lock(lock_frames_);
    frames_.erase(Id);
}

bool manager_console::audit_bad_frame(const bytes& Id) {
    const auto lNow = std::chrono::steady_clock::now();
    qx::lock_guard lock(lock_bad_frames_);
    if (bad_frames_.size() > 4096) bad_frames_.clear();
    auto [lIt, lNew] = bad_frames_.try_emplace(Id, lNow);
    if (lNew) return true;
    if (lNow - lIt->second < std::chrono::seconds(1)) return false;
    lIt->second = lNow;
    return true;
}

}  // namespace qx
