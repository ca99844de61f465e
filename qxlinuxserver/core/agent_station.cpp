// The agent station: its queue, the action map with its gates, the handling of one request and
// the reply conventions. The handlers' bodies live in agent_station_<family>.cpp.
#include "qxlinuxserver/core/agent_station.h"

#include <climits>
#include <limits>
#include <system_error>
#include <utility>

#include "libcommon/core/message_factory.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/os/qxuuid.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/db_facade.h"

namespace qx {

namespace {

std::string hex(const bytes& Value) { return make_hex_string(Value.begin(), Value.end()); }

constexpr const char* undefined_text = "Exception:Undefined exception";

agent::message_ptr error_message(long Code, std::string From) {
    auto lReply = std::make_shared<agent::message>();
    lReply->error.code = Code;
    lReply->error.from = std::move(From);
    return lReply;
}

}  // namespace

agent_station::agent_station() : station_id_(), services_() {}

agent_station::agent_station(station_id Id, bool Default, agent_station_services Services)
    : station_id_(std::move(Id)),
      default_kkp_(Default),
      add_message_(std::make_shared<event>(false)),
      services_(std::move(Services)) {
    build_actions();
}

agent_station::agent_station(station_id Id, bool Default, storage_queue_db_ptr Inbox)
    : agent_station(std::move(Id), Default, agent_station_services{nullptr, std::move(Inbox), nullptr}) {}

entities_db_ptr agent_station::entities() const {
    return services_.entities ? services_.entities : db_facade::instance()->get_entities();
}

storage_queue_db_ptr agent_station::messages() const {
    return services_.messages ? services_.messages : db_facade::instance()->get_messages();
}

void agent_station::add(action_exeid Action, gate Gate, handler Handler) {
    actions_.emplace(static_cast<std::int32_t>(Action),
                     [this, Gate, Handler = std::move(Handler)](const agent::message_ptr& Request) {
                         if ((Gate == gate::default_only && !default_kkp_) || (Gate == gate::not_default && default_kkp_))
                             qxls_exception::throw_exception(e_internal, exception_codes::access_denied, true, QX_FILE,
                                                             __LINE__);
                         check_workstation();
                         return Handler(Request);
                     });
}

void agent_station::build_actions() {
#define QX_ACTION(value, gate_kind, member) \
    add(value, gate::gate_kind, [this](const agent::message_ptr& Request) { return member(Request); })
    QX_ACTION(e_action_dic_rec_type, open, exe_dictionary);
    QX_ACTION(e_action_dic_fs_type, open, exe_dictionary);
    QX_ACTION(e_action_dic_status, open, exe_dictionary);
    QX_ACTION(e_action_dic_resource_type, open, exe_dictionary);
    QX_ACTION(e_action_dic_alg, open, exe_dictionary);
    QX_ACTION(e_action_dic_evtype, open, exe_dictionary);
    QX_ACTION(e_action_dic_msg, open, exe_dictionary);
    QX_ACTION(e_action_agentfs_reg, default_only, exe_fs_registration);
    QX_ACTION(e_action_agentfs_res, not_default, exe_fs_res);
    QX_ACTION(e_action_agent_reg, default_only, exe_registration);
    QX_ACTION(e_action_agent_state, not_default, exe_user_state);
    QX_ACTION(e_action_agent_add_user, not_default, exe_add_user);
    QX_ACTION(e_action_agent_res_user, not_default, exe_user_res);
    QX_ACTION(e_action_agent_upd_reskey, not_default, exe_res_update_key);
    QX_ACTION(e_action_agent_upd_user, not_default, exe_upd_user);
    QX_ACTION(e_action_agent_res_aw, not_default, exe_res_aw);
    QX_ACTION(e_action_agent_add_event, not_default, exe_event);
    QX_ACTION(e_action_agent_upd_event, not_default, exe_event);
    QX_ACTION(e_action_agent_upd_diag, not_default, exe_diag);
    QX_ACTION(e_action_agent_upd_dfield, not_default, exe_res_update_dfield);
    QX_ACTION(e_action_agent_res_aw_access_list, not_default, exe_access_list);
    QX_ACTION(e_action_agent_get_res, not_default, exe_get_res);
    QX_ACTION(e_action_agent_reskeykkp, not_default, exe_reskeykkp);
    QX_ACTION(e_action_agent_upd_reskeykkp, not_default, exe_upd_reskeykkp);
#undef QX_ACTION
}

void agent_station::check_workstation() {
    station_aw_.reset();
    if (default_kkp_) return;
    auto lRow = entities()->select(db_select::aw().station(station_id_));
    if (!lRow || lRow->get<bool>("isBlocked") || lRow->get<bool>("isDelete") ||
        lRow->get<long>("liveStatus") == e_livestatus_delete)
        qxls_exception::throw_exception(e_internal, exception_codes::access_denied, true, QX_FILE, __LINE__);
    station_aw_ = std::move(lRow);
}

db_row_id agent_station::station_aw_id() const {
    if (!station_aw_) qxls_exception::throw_exception(e_internal, exception_codes::access_denied, true, QX_FILE, __LINE__);
    return station_aw_->get<long long>("id");
}

void agent_station::add_message(message_storage_ptr Message) {
    {
        lock_guard lock(queue_lock_);
        queue_.push_back(std::move(Message));
    }
    online_ = std::chrono::system_clock::now().time_since_epoch().count();
    if (add_message_) add_message_->signal();
}

message_storage_ptr agent_station::take_message() {
    lock_guard lock(queue_lock_);
    if (queue_.empty()) return {};
    message_storage_ptr lOldest = std::move(queue_.front());
    queue_.pop_front();
    return lOldest;
}

std::size_t agent_station::queued() {
    lock_guard lock(queue_lock_);
    return queue_.size();
}

bool agent_station::get_online() const {
    const std::chrono::system_clock::time_point lLast{std::chrono::system_clock::duration{online_.load()}};
    return std::chrono::system_clock::now() < lLast + online_time;
}

void agent_station::work_queue() {
    try {
        message_storage_ptr lMessage = take_message();
        if (lMessage) handle(lMessage);
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
    }
}

std::string agent_station::error_text(const std::exception& Error) {
    const auto* lCoded = dynamic_cast<const qxls_exception*>(&Error);
    if (!lCoded) return Error.what();
    switch (lCoded->kind()) {
        case e_database:
            // The back end's own text may quote the statement's values.
            return qxls_exception::converter(e_database, "Database error");
        case e_system: return qxls_exception::converter(e_system, std::system_category().message(lCoded->code()));
        default:
            // The text without the throw site.
            return lCoded->std::runtime_error::what();
    }
}

agent::message_ptr agent_station::error_reply() {
    report_current_exception(QX_FILE, __LINE__);
    try {
        throw;
    } catch (const qxls_exception& e) {
        return error_message(e.code(), error_text(e));
    } catch (const std::exception& e) {
        return error_message(exception_codes::undefined, e.what());
    } catch (...) {
        return error_message(exception_codes::undefined, undefined_text);
    }
}

agent::message_ptr agent_station::process(const agent::message_ptr& Request) {
    agent::message_ptr lReply;
    try {
        if (!Request) qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
        // A value beyond 32 bits names no action; it is never cut down to one.
        const long lAction = Request->action.get_dirty() ? Request->action.get() : 0L;
        auto lEntry = actions_.end();
        if (lAction >= std::numeric_limits<std::int32_t>::min() && lAction <= std::numeric_limits<std::int32_t>::max())
            lEntry = actions_.find(static_cast<std::int32_t>(lAction));
        if (lEntry == actions_.end())
            qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, true, QX_FILE, __LINE__);
        lReply = lEntry->second(Request);
    } catch (...) {
        lReply = error_reply();
    }
    station_aw_.reset();
    if (!lReply) lReply = error_message(exception_codes::undefined, undefined_text);
    return lReply;
}

void agent_station::handle(const message_storage_ptr& Message) {
    log_client_ptr lLog = log_server::get_client();
    const std::string lId = hex(Message->message_id.get());
    agent::message_ptr lReply;
    try {
        lLog->write("agent_station: start processing %s", lId);
        auto lRequest = message_factory::deserialize<agent::message>(Message->message.get());
        lReply = process(lRequest);
        lLog->write("agent_station: end processing %s", lId);
    } catch (...) {
        lReply = error_reply();
    }
    bytes lBody;
    try {
        lBody = message_factory::serialize(lReply);
    } catch (...) {
        // A reply that cannot be written (a stored text that is no UTF-8) still answers: code 1.
        report_current_exception(QX_FILE, __LINE__);
        lBody = message_factory::serialize(error_message(exception_codes::undefined, undefined_text));
    }
    // The reply and the removal of the request commit together: a crash before that leaves the
    // request to be handled again at the next start, and the agent gets exactly one reply.
    const db_row_id lRequestRow = Message->id.get_dirty() ? Message->id.get() : 0;
    if (!store_mail(station_id_, Message->message_id.get(), std::move(lBody), lRequestRow))
        lLog->write("agent_station: %s was answered before", lId);
}

bool agent_station::store_mail(const station_id& Station, const message_id& Id, bytes&& Body, db_row_id Request) {
    log_server::get_client()->write("agent_station: send_mail id:%s %s", hex(Id), std::to_string(Body.size()));
    bytes lHash = crypto::get_hash(Body);
    auth_iv lIv = crypto::get_iv();
    auto lRow = std::make_shared<message_storage>(Station, Id, lIv, std::move(Body), lHash);
    return messages()->reply_agent(Request, lRow);
}

void agent_station::send_mail_aw(db_row_id AwId, agent::message_ptr Message) {
    auto lRow = entities()->select(db_select::auth().aw_by_id(AwId));
    if (!lRow)
        qxls_exception::throw_exception(e_internal, exception_codes::user_not_found, true, QX_FILE, __LINE__,
                                        std::to_string(AwId));
    const bytes lId = uuid::generate();
    store_mail(lRow->kkpid(), lId, message_factory::serialize(Message), 0);
}

void agent_station::check_records(const agent::message_ptr& Request) {
    if (Request->data.records.array.size() > max_records)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

void agent_station::check_bytes(const property<bytes>& Value, std::size_t Max) {
    if (!Value.get_dirty() || Value.get().empty() || Value.get().size() > Max)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

void agent_station::check_text(const property<std::string>& Value, std::size_t Max, bool AllowEmpty) {
    if (!Value.get_dirty() || (!AllowEmpty && Value.get().empty()) || Value.get().size() > Max)
        qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, __LINE__);
}

std::string agent_station::audit_text(const std::string& Text) {
    std::string lOut;
    lOut.reserve(std::min(Text.size(), max_audit_text) + 3);
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < Text.size();) {
        const auto c = static_cast<unsigned char>(Text[i]);
        std::size_t lLength = 1;
        if (c >= 0xf0) lLength = 4;
        else if (c >= 0xe0) lLength = 3;
        else if (c >= 0xc0) lLength = 2;
        // A lead byte without its continuation bytes is one byte: what follows is looked at alone
        // (a control byte after it is still escaped).
        for (std::size_t k = 1; k < lLength; ++k) {
            if (i + k >= Text.size() || (static_cast<unsigned char>(Text[i + k]) & 0xc0) != 0x80) {
                lLength = 1;
                break;
            }
        }
        const bool lControl = c < 0x20 || c == 0x7f || c == '\\';
        const std::size_t lNeed = lControl ? (c == '\\' ? 2 : 4) : lLength;
        if (lOut.size() + lNeed > max_audit_text || i + lLength > Text.size()) {
            lOut += "...";
            break;
        }
        if (c == '\\') {
            lOut += "\\\\";
        } else if (lControl) {
            lOut += "\\x";
            lOut += digits[c >> 4];
            lOut += digits[c & 0xf];
        } else {
            lOut.append(Text, i, lLength);
        }
        i += lLength;
    }
    return lOut;
}

}  // namespace qx
