// The agent message queue: inbound messages into the inbox, the inbox to the dispatcher, the
// outbox to the agents, and the agents' key source.
#include "qxlinuxserver/core/agent_queue.h"

#include <algorithm>
#include <set>
#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/os/qxlssyslog.h"
#include "libcommon/tools/lexical_cast.h"
#include "qxlinuxserver/core/db_facade.h"
#include "qxlinuxserver/core/server_facade.h"

namespace qx {

namespace {

std::string hex(const bytes& b) { return make_hex_string(b.begin(), b.end()); }

[[noreturn]] void fail(int Code, int Line) { qxls_exception::throw_exception(e_internal, Code, true, QX_FILE, Line); }

}  // namespace

message_queue_agents::message_queue_agents(agent_queue_parts Parts)
    : close_(std::make_shared<event>(true)), parts_(std::move(Parts)) {}

message_queue_agents::~message_queue_agents() {
    try {
        close();
    } catch (...) {
    }
}

void message_queue_agents::resolve_parts() {
    if (!parts_.entities) parts_.entities = db_facade::instance()->get_entities();
    if (!parts_.messages) parts_.messages = db_facade::instance()->get_messages();
    if (!parts_.pool) parts_.pool = server_facade::instance()->get_pool();
    if (!parts_.crypto_pool) parts_.crypto_pool = server_facade::instance()->get_crypto_pool();
}

void message_queue_agents::init(const app_config_unit& SocketIn, receive_message_callback Callback,
                                const auth_pass& AuthPass) {
    config_ = SocketIn;
    symmkey_pass_ = AuthPass;
    callback_ = std::move(Callback);
    if (closed()) return;
    resolve_parts();
    retry_state_->inbox = parts_.messages->get_update_agent();

    load_worker();
    if (closed()) return;

    listener_.init(
        config_, parts_.crypto_pool, [this](const agent_context_ptr& C) { agent_worker(C); },
        [this](action_mail A, const agent_context_ptr& C) { return mail_worker(A, C); },
        [this](const bytes& Id, authid_type Type, bytes& Key) { authid_data(Id, Type, Key); }, symmkey_pass_);

    {
        qx::lock_guard lock(inbox_lock_);
        if (closed()) return;
        parts_.pool->add_callback(
            parts_.messages->get_update_agent(), [this] { storage_worker(); }, [] {});
        registered_ = true;
    }
    // Rows whose hand-over failed are tried again without waiting for the next message. The
    // timer outlives the queue in the pool, so it holds only the shared retry state.
    std::shared_ptr<retry_state> state = retry_state_;
    parts_.pool->add_timer(
        [state] {
            if (!state->closed.load() && state->pending.load()) state->inbox->signal();
        },
        retry_seconds, false);
    // A failure of the replay's hand-overs is retried by the task.
    if (retry_state_->pending.load()) retry_state_->inbox->signal();
}

void message_queue_agents::close() {
    closed_flag_ = true;
    retry_state_->closed = true;
    close_->signal();
    listener_.close();
    qx::lock_guard lock(inbox_lock_);
    if (registered_) {
        registered_ = false;
        try {
            parts_.pool->remove_callback(parts_.messages->get_update_agent()->get_handle());
        } catch (...) {
            // A pool already closed has no callback left to remove.
        }
    }
    retry_.clear();
}

bool message_queue_agents::hand_over(const message_storage_ptr& Message) {
    try {
        return callback_ && callback_(Message);
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
        return false;
    }
}

void message_queue_agents::load_worker() {
    qx::lock_guard lock(inbox_lock_);
    log_client_ptr log = log_server::get_client();
    std::set<bytes> waiting;
    // Rows are erased by their station once processed, never here: a crash or a failed hand-over
    // leaves them for the next attempt.
    while (!closed()) {
        message_storage_ptr row = parts_.messages->pop_agent();
        if (!row) break;
        log->write("agent_store: agent %s message %s", lexical_cast<std::string>(row->station.get(), true),
                   hex(row->message_id.get()));
        // A row that every run fails to finish (a crash while handling it, say) is not replayed
        // for ever.
        if (!parts_.messages->count_replay(row->id.get())) {
            syslog::error() << log::action{"agent_store: message set aside after " +
                                           std::to_string(storage_queue_impl::max_replays) + " replays, id " +
                                           hex(row->message_id.get())}
                            << log::login{hex_station(row->station.get())};
            log->write("agent_store: agent %s message %s set aside", lexical_cast<std::string>(row->station.get(), true),
                       hex(row->message_id.get()));
            continue;
        }
        offer(std::move(row), waiting);
    }
    retry_state_->pending = !retry_.empty();
}

void message_queue_agents::offer(message_storage_ptr Row, std::set<bytes>& Waiting) {
    const bytes& station = Row->station.get();
    if (Waiting.count(station) == 0 && hand_over(Row)) return;
    Waiting.insert(station);
    retry_.push_back(std::move(Row));
}

void message_queue_agents::storage_worker() {
    try {
        qx::lock_guard lock(inbox_lock_);
        if (closed()) return;
        // Failed hand-overs first, in order. A station's rows wait behind its first one that fails
        // again, so they keep their order; other stations' rows go on.
        std::set<bytes> waiting;
        std::deque<message_storage_ptr> failed;
        failed.swap(retry_);
        for (auto& row : failed) offer(std::move(row), waiting);
        // Everything waiting: one lost signal must not leave a row behind until the next message.
        while (!closed()) {
            message_storage_ptr row = parts_.messages->pop_agent();
            if (!row) break;
            offer(std::move(row), waiting);
        }
        retry_state_->pending = !retry_.empty();
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
    }
}

void message_queue_agents::agent_worker(const agent_context_ptr& Context) {
    log_client_ptr log = log_server::get_client();
    agent_context& c = *Context;
    log->write("agent_queue: id %s", hex(c.MessageId));
    // A genuine frame never declares more than its cipher text (the cipher only pads); refused
    // before anything is reserved for it, and it says nothing against the key.
    if (c.MessageSize > c.Message.size()) fail(exception_codes::hash_mismatch, __LINE__);
    bytes plain = crypto::decrypt(c.Key, symmkey_pass_, c.IV, c.Message);
    plain.resize(static_cast<std::size_t>(c.MessageSize), 0);
    // An empty message is refused by the hash with code 5, before any comparison.
    if (!crypto::compare_hash(plain, c.Hash)) {
        authid_reset(c.IdStation, c.Key);
        fail(exception_codes::hash_mismatch, __LINE__);
    }
    const bool shared = is_shared_station(c.IdStation);
    // A resent request on a new connection of the default station claims its reply; another
    // agent's body under a request id it has seen go by claims nothing.
    if (shared && !claim_request(c.Key, c.MessageId, c.Hash)) fail(exception_codes::access_denied, __LINE__);
    bool dropped = false;
    switch (window_.accept(c.IdStation, c.MessageId, c.Hash, &dropped)) {
        case replay_window::verdict::fresh: break;
        case replay_window::verdict::stored: c.Duplicate = true; return;
        // The first copy is still being stored: confirming this one now could confirm a loss.
        case replay_window::verdict::unsettled:
            qxls_exception::throw_exception(e_internal, exception_codes::db_error, true, QX_FILE, __LINE__,
                                            "The first copy of the message is still being stored", -1);
    }
    // The window forgot a message that could still be replayed under this key, or under the one
    // stored now when a newer connection agreed it: neither is offered for resumption any more
    // (the connections keep theirs), whether this message is stored or not.
    auto retire_keys = [&] {
        if (!dropped || shared) return;
        try {
            const bytes stored = stored_key(c.IdStation);
            authid_reset(c.IdStation, c.Key);
            if (!stored.empty() && stored != c.Key) authid_reset(c.IdStation, stored);
        } catch (...) {
            report_current_exception(QX_FILE, __LINE__);
        }
    };
    // Held until confirmed or forgotten: whatever fails from here forgets it, so a copy on
    // another connection is stored itself.
    try {
        // A resumed connection may be a peer replaying recorded messages: once its key is no
        // longer the stored one (reset after a bad message or a full window, or replaced), a
        // message the window has forgotten would pass as new, so nothing it sends is taken.
        if (c.Resumed && !shared && !holds_stored_key(c.IdStation, c.Key))
            fail(exception_codes::hash_mismatch, __LINE__);
        auto row = std::make_shared<message_storage>(c.IdStation, c.MessageId, c.IV, std::move(plain), c.Hash);
        log->write("agent_queue: message %s", std::to_string(row->message.get().size()));
        parts_.messages->push_agent(row);
    } catch (...) {
        window_.forget(c.IdStation, c.MessageId, c.Hash);
        retire_keys();
        throw;
    }
    window_.confirm(c.IdStation, c.MessageId, c.Hash);
    retire_keys();
}

bytes message_queue_agents::stored_key(const station_id& Id) {
    qx::lock_guard lock(lock_symm_keys_);
    auto it = cache_symm_keys_.find(Id);
    if (it != cache_symm_keys_.end()) return it->second;
    auto row = parts_.entities->select(db_select::auth().agent_active_by_kkpid(Id));
    return row ? row->symmkey() : bytes{};
}

bool message_queue_agents::holds_stored_key(const station_id& Id, const bytes& Key) {
    return !Key.empty() && stored_key(Id) == Key;
}

bytes message_queue_agents::offered_key(const station_id& Station, const message_id& Id) {
    bytes key = Station;
    key.push_back(0);
    key.insert(key.end(), Id.begin(), Id.end());
    return key;
}

int message_queue_agents::mail_worker(action_mail Action, const agent_context_ptr& Context) {
    try {
        log_client_ptr log = log_server::get_client();
        agent_context& c = *Context;
        if (Action == e_qmail_get) {
            log->write("agent_queue: station id %s", lexical_cast<std::string>(c.IdStation, true));
            // The default station's outbox serves every unenrolled agent: a connection gets only
            // the answers to its own requests.
            message_storage_ptr row = is_shared_station(c.IdStation)
                                          ? parts_.messages->pop_mail(c.IdStation, requests_of(c.Key))
                                          : parts_.messages->pop_mail(c.IdStation);
            if (!row) return 0;
            c.MessageId = row->message_id.get();
            c.MessageSize = static_cast<std::uint64_t>(row->message_size.get());
            c.Hash = row->message_hash.get();
            c.IV = row->message_iv.get();
            log->write("agent_queue: get mail id %s %s", hex(c.MessageId), std::to_string(c.MessageSize));
            c.Message = crypto::encrypt(c.Key, symmkey_pass_, c.IV, row->message.get());
            message_id id = c.MessageId;
            id.resize(16, 0);
            qx::lock_guard lock(offered_lock_);
            bytes key = offered_key(c.IdStation, id);
            auto [it, fresh] = offered_.insert_or_assign(key, row->id.get());
            if (fresh) {
                offered_order_.push_back(std::move(key));
                if (offered_order_.size() > offered_rows) {
                    offered_.erase(offered_order_.front());
                    offered_order_.pop_front();
                }
            }
            return 1;
        }
        if (Action == e_qmail_remove) {
            if (c.MessageId.empty()) {
                log->write("agent_queue: get mail messageid is null");
                return 0;
            }
            // Only the row that was offered under this id goes: a reply may reuse its
            // request's id, and later mail under the same id must stay.
            db_row_id row = 0;
            {
                qx::lock_guard lock(offered_lock_);
                auto it = offered_.find(offered_key(c.IdStation, c.MessageId));
                if (it != offered_.end()) {
                    row = it->second;
                    offered_.erase(it);
                    offered_order_.erase(std::find(offered_order_.begin(), offered_order_.end(),
                                                   offered_key(c.IdStation, c.MessageId)));
                }
            }
            if (row != 0 && parts_.messages->erase_mail_row(c.IdStation, row)) {
                log->write("agent_queue: get mail id %s", hex(c.MessageId));
                return 1;
            }
            log->write("agent_queue: get mail error id %s", hex(c.MessageId));
            return 0;
        }
    } catch (...) {
        report_current_exception(QX_FILE, __LINE__);
    }
    return 0;
}

void message_queue_agents::refuse(const station_id& Id) {
    syslog::notice() << log::attribute_value<log::attribute::result>{false} << log::action_id{log::qxauth}
                     << log::action{"Agent authentication completed"} << log::login{hex_station(Id)};
    fail(exception_codes::station_id, __LINE__);
}

bool message_queue_agents::is_default_station(const station_id& Id, bool Refresh) {
    qx::lock_guard lock(default_lock_);
    if (Refresh || default_id_.empty()) {
        auto row = parts_.entities->select(db_select::auth().username(default_user));
        bytes found = row ? row->kkpid() : bytes{};
        if (!default_id_.empty() && found != default_id_) retired_defaults_.insert(default_id_);
        default_id_ = std::move(found);
    }
    return !default_id_.empty() && default_id_ == Id;
}

bool message_queue_agents::is_shared_station(const station_id& Id) {
    if (is_default_station(Id)) return true;
    qx::lock_guard lock(default_lock_);
    return retired_defaults_.count(Id) != 0;
}

void message_queue_agents::authid_data(const station_id& Id, authid_type Type, bytes& Key) {
    if (Type == e_kparam) {
        // Only the default container (unenrolled agents still reach enrolment) or a workstation
        // in good standing; administrators, "!Server" and removed workstations never pass.
        if (is_default_station(Id)) {
            auto row = parts_.entities->select(db_select::auth().kkpid(Id));
            Key = row ? row->kparam() : bytes{};
            if (Key.empty()) refuse(Id);
            return;
        }
        {
            qx::lock_guard lock(lock_kparam_);
            auto it = cache_kparam_.find(Id);
            if (it != cache_kparam_.end()) {
                Key = it->second;
                return;
            }
            auto row = parts_.entities->select(db_select::auth().agent_active_by_kkpid(Id));
            if (row) {
                Key = row->kparam();
                cache_kparam_[Id] = Key;
                return;
            }
        }
        refuse(Id);
    }
    if (Type != e_symmkey) return;
    // The default station's stored key belongs to whichever agent connected last: never offered,
    // never stored; each of its connections runs a fresh exchange. A handshake's first read
    // (no key yet) looks the default container up again.
    if (is_default_station(Id, Key.empty())) {
        Key.clear();
        return;
    }
    if (!Key.empty()) {
        // Stores run one at a time from the transaction to the cache: two handshakes of one
        // station would otherwise leave the older key cached while the newer one is stored.
        qx::lock_guard storing(lock_key_store_);
        {
            trans_guard guard(parts_.entities);
            parts_.entities->update(db_update::auth().symmkey(Id, Key));
            // A failed commit raises: the handshake fails and nothing is cached.
            guard.commit();
        }
        qx::lock_guard lock(lock_symm_keys_);
        cache_symm_keys_[Id] = Key;
        return;
    }
    // The station's standing is read on every handshake, so a blocked or deleted workstation
    // stops resuming at once; the caches keep only what that read confirmed.
    bytes kparam;
    bool standing = false;
    {
        qx::lock_guard lock(lock_symm_keys_);
        auto row = parts_.entities->select(db_select::auth().agent_active_by_kkpid(Id));
        if (!row) {
            cache_symm_keys_.erase(Id);
        } else {
            standing = true;
            kparam = row->kparam();
            auto it = cache_symm_keys_.find(Id);
            if (it != cache_symm_keys_.end())
                Key = it->second;
            else
                Key = cache_symm_keys_[Id] = row->symmkey();
        }
    }
    qx::lock_guard lock(lock_kparam_);
    if (standing)
        cache_kparam_[Id] = std::move(kparam);
    else
        cache_kparam_.erase(Id);
}

void message_queue_agents::authid_reset(const station_id& Id, const bytes& Key) {
    if (Key.empty()) return;
    {
        trans_guard guard(parts_.entities);
        parts_.entities->update(db_update::auth().symmkey_reset(Id, Key));
        guard.commit();
    }
    qx::lock_guard lock(lock_symm_keys_);
    auto it = cache_symm_keys_.find(Id);
    if (it != cache_symm_keys_.end() && it->second == Key) cache_symm_keys_.erase(it);
}

bool message_queue_agents::claim_request(const bytes& Connection, const message_id& Id, const bytes& Hash) {
    qx::lock_guard lock(claims_lock_);
    if (auto claimed = claims_.find(Id); claimed != claims_.end()) {
        claim& held = claimed->second;
        const bool known = std::find(held.hashes.begin(), held.hashes.end(), Hash) != held.hashes.end();
        if (held.connection == Connection) {
            if (!known) {
                held.hashes.push_back(Hash);
                if (held.hashes.size() > claim_hashes) held.hashes.erase(held.hashes.begin());
            }
            return true;
        }
        if (!known) return false;
        auto& previous = requests_[held.connection];
        previous.erase(std::remove(previous.begin(), previous.end(), Id), previous.end());
        held.connection = Connection;
    } else {
        claims_.emplace(Id, claim{Connection, {Hash}});
    }
    auto [it, fresh] = requests_.try_emplace(Connection);
    if (fresh) {
        connections_.push_back(Connection);
        if (connections_.size() > default_connections) {
            for (const message_id& m : requests_[connections_.front()]) claims_.erase(m);
            requests_.erase(connections_.front());
            connections_.pop_front();
        }
    }
    auto& ids = requests_[Connection];
    ids.push_back(Id);
    if (ids.size() > default_requests) {
        claims_.erase(ids.front());
        ids.pop_front();
    }
    return true;
}

std::vector<message_id> message_queue_agents::requests_of(const bytes& Connection) {
    qx::lock_guard lock(claims_lock_);
    auto it = requests_.find(Connection);
    if (it == requests_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

}  // namespace qx
