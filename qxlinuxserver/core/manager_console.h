// The server end of the administrators' consoles: the console channel, the key material its
// handshakes ask for, the dispatch of each command to its handler through the action map, and the
// mail that handlers send to agents.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libcommon/core/app_config.h"
#include "libcommon/core/message_header.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/core/records/action_exeid.h"
#include "libcommon/core/records/agent_message.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/core/secure_string.h"
#include "libcommon/ext/key_source.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_manager.h"
#include "libcommon/tools/thread_annotations.h"
#include "qxlinuxserver/core/dynamic_field.h"
#include "qxlinuxserver/core/entities_db.h"

namespace qx {

// What the console works with, handed in once. An empty member stands for the process-wide
// object: the entity store of db_facade, the facade's mail path, Diffie-Hellman pool and agents.
struct console_services {
    std::function<entities_db_ptr()> entities;
    // (station id, message id, body): stores one mail in the station's outbox.
    std::function<void(const bytes&, const bytes&, bytes&&)> mail;
    std::function<pool_vantora_ptr()> crypto_pool;
    // The event database of the notifications (db_facade's get_notify).
    std::function<entities_db_ptr()> notify;
    // Runs a task on the server's main pool after a reply (the facade's main pool); throws as
    // thread_pool::execute does when the pool is not running.
    std::function<void(std::function<void()>)> post;
    // Whether the agent of a station id is online now (the agent dispatcher's registry).
    std::function<bool(const bytes&)> online;
    // A configuration section by name: "database", "managersocket", "agentsocket".
    std::function<app_config_unit(const std::string&)> config;
    // The resources' dynamic-field values.
    std::function<std::shared_ptr<dynamic_field>()> dfield;
};

class manager_console {
public:
    using manager_key = std::unordered_map<bytes, bytes, container_vector_hash<bytes>>;
    using manager_kparam = std::unordered_map<bytes, bytes, container_vector_hash<bytes>>;
    using actions = std::unordered_map<action_exeid, std::function<manager::response_ptr(manager::request_ptr)>>;

    // Largest "limit" a paging handler passes on; a negative one means the default.
    static constexpr long long default_limit = 100;
    static constexpr long long max_limit = 10000;
    // Command frames remembered per session key against replays.
    static constexpr std::size_t replay_capacity = 65536;
    // Largest id list and record list a request may carry, and the largest policy text.
    static constexpr std::size_t max_ids = 10000;
    static constexpr std::size_t max_policy = 1 << 20;

    manager_console();
    explicit manager_console(console_services Services);
    ~manager_console();
    manager_console(const manager_console&) = delete;
    manager_console& operator=(const manager_console&) = delete;

    // The administrator asking, for the audit records of a command: key-container id and address.
    struct caller {
        std::string login;
        std::string address;
    };
    // Set while a command runs on this thread; empty outside one.
    static caller current_caller();

    // Keeps the password; opens the console port when the "managersocket" section is active.
    void run(const secure_string& AuthPass);
    // The same with the section given.
    void run(const secure_string& AuthPass, const app_config_unit& ManagerSocket);
    void close();

    // The console port, 0 while it is not listening.
    int local_port() const { return trans_.local_port(); }

    // The "offset"/"limit" a paging handler uses: defaults for absent or negative values, the
    // limit clamped to max_limit.
    static long long paging_offset(const field_data& Data);
    static long long paging_limit(const field_data& Data);

    // A database connection text as a console may see it: every password removed, in the URI and
    // in the key/value form; nullopt for a text that cannot be parsed.
    static std::optional<std::string> public_connection(const std::string& Connection);

    // A value from a request as it goes into an audit text: control characters, quotes and
    // backslashes as \xNN, at most max_audit_value bytes of it, a longer one cut with "...".
    static constexpr std::size_t max_audit_value = 256;
    static std::string audit_value(std::string_view Text);

protected:
    // The (IV, hash) of an authentic frame: true the first time under this session key.
    bool accept_frame(const bytes& Id, const bytes& Key, const bytes& Iv, const bytes& Hash);
    void work_message(const manager_context_ptr& Context);
    void authid_data(const bytes& Id, authid_type Type, bytes& Key);
    // Forgets the stored session key of Id.
    void authid_reset(const bytes& Id);
    // Forgets it only while it is still Key: a frame that fails its check clears only the key of
    // the connection that sent it.
    void authid_reset(const bytes& Id, const bytes& Key);
    // authid_reset(Id, Key) for a frame that is refused: a failure of its own is only logged.
    void forget_key(const bytes& Id, const bytes& Key);

    entities_db_ptr entities() const;
    std::shared_ptr<dynamic_field> dfield() const;

    manager::response_ptr exe_dictionary(manager::request_ptr Request);
    manager::response_ptr exe_server_cfg(manager::request_ptr Request);
    manager::response_ptr exe_aw(manager::request_ptr Request);
    manager::response_ptr exe_access_list_add(manager::request_ptr Request);
    manager::response_ptr exe_access_list_delete(manager::request_ptr Request);
    manager::response_ptr exe_access_list_clean(manager::request_ptr Request);
    manager::response_ptr exe_template(manager::request_ptr Request);
    manager::response_ptr exe_users(manager::request_ptr Request);
    manager::response_ptr exe_admins(manager::request_ptr Request);
    manager::response_ptr exe_user_set_status(manager::request_ptr Request);
    manager::response_ptr exe_admin_secretkey(manager::request_ptr Request);
    manager::response_ptr exe_user_kkpid_userid(manager::request_ptr Request);
    manager::response_ptr exe_resource_user(manager::request_ptr Request);
    manager::response_ptr exe_resource_common(manager::request_ptr Request);
    manager::response_ptr exe_resource_aws(manager::request_ptr Request);
    manager::response_ptr exe_resource_all(manager::request_ptr Request);
    manager::response_ptr exe_resource_keycryptocopy(manager::request_ptr Request);
    manager::response_ptr exe_resources_cmd(manager::request_ptr Request);
    manager::response_ptr exe_events(manager::request_ptr Request);
    manager::response_ptr exe_server_mainsecret(manager::request_ptr Request);
    manager::response_ptr exe_agents_config(manager::request_ptr Request);
    manager::response_ptr exe_agents_config_all(manager::request_ptr Request);
    manager::response_ptr exe_afs(manager::request_ptr Request);
    manager::response_ptr exe_afs_resources(manager::request_ptr Request);
    manager::response_ptr exe_read_notify(manager::request_ptr Request);
    manager::response_ptr exe_write_notify(manager::request_ptr Request);

    // Mails every listed user's current record to its workstation (the task action 258 posts);
    // a failure record names Caller, the administrator whose command posted the task.
    void post_users_set_status(const std::vector<long long>& Ids, const caller& Caller = {});

    // Mail to the workstation of a user, to a workstation, to a file-system agent station, and to
    // a known station id. A target without a usable agent key container is refused, nothing sent.
    void send_mail_user(long long UserId, agent::message_ptr Message);
    void send_mail_aw(long long AwId, agent::message_ptr Message);
    void send_mail_afs(long long AfsId, agent::message_ptr Message);
    void send_mail_aw(const bytes& Id, agent::message_ptr Message);
    // The station id that mail to a user's workstation or to a workstation goes to, refused as
    // the send_mail_ forms refuse: a handler resolves its targets before it changes anything.
    bytes mail_station_user(long long UserId);
    bytes mail_station_aw(long long AwId);
    bytes mail_station_afs(long long AfsId);

    socket_async_manager trans_;
    manager_key cache_symm_keys_ QX_GUARDED_BY(lock_symm_keys_);
    manager_kparam cache_kparam_ QX_GUARDED_BY(lock_kparam_);
    auth_pass symmkey_pass_;  // set by run before the channel starts, read-only afterwards
    qx::mutex lock_symm_keys_;
    // Held by a key store from its transaction to its last cache step, so two stores of one
    // administrator finish in the order they commit (a late one would forget the records of the
    // newer key's frames). Taken before the store's transaction and lock_symm_keys_.
    qx::mutex lock_key_store_;
    qx::mutex lock_kparam_;
    // Filled by the constructor, read without a lock afterwards.
    actions actions_;

private:
    // True when the administrator of Id is active, not blocked: read from the store every time.
    bool is_active_admin(const bytes& Id, storage_row::auth* Row = nullptr);
    [[noreturn]] void refuse(const bytes& Id);
    void forget_frames(const bytes& Id);
    // Rate limit of the audit records of bad frames, per administrator.
    bool audit_bad_frame(const bytes& Id);
    void deliver(const bytes& StationId, const agent::message_ptr& Message);
    entities_db_ptr notify_store() const;
    void post(std::function<void()> Task);
    bool station_online(const bytes& StationId);
    app_config_unit config_section(const std::string& Name) const;
    // Agents told of several changes get them in commit order: one pass at a time reads the
    // committed state and mails it.
    qx::mutex lock_user_mail_;
    qx::mutex lock_policy_;  // one policy store-and-push at a time; taken before any store lock
    // One access-list change and its mails at a time, and one template binding change and its
    // mail: the list or binding a workstation gets last is the one stored last. Taken before any
    // store lock.
    qx::mutex lock_access_mail_;
    qx::mutex lock_template_mail_;
    // Likewise one resource status change and its mails at a time (prepare, apply, discard): the
    // status a workstation hears of last is the one stored last. Taken before any store lock.
    qx::mutex lock_resource_mail_;

    const console_services services_;

    struct seen_frames {
        bytes key;
        std::unordered_set<bytes, container_vector_hash<bytes>> set;
        std::deque<bytes> order;
    };
    // The frames of an administrator's last keys, one record per key, newest last: a frame checked
    // under the key stored before a new one lands beside the new key's record, not over it.
    static constexpr std::size_t keys_remembered = 2;
    qx::mutex lock_frames_;  // taken after lock_symm_keys_ when both are held, never before
    std::unordered_map<bytes, std::vector<seen_frames>, container_vector_hash<bytes>> frames_
        QX_GUARDED_BY(lock_frames_);
    qx::mutex lock_bad_frames_;
    std::unordered_map<bytes, std::chrono::steady_clock::time_point, container_vector_hash<bytes>> bad_frames_
        QX_GUARDED_BY(lock_bad_frames_);
};

}  // namespace qx
