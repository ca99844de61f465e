// The manager console as far as its console server needs it: it owns the server, starts it when
// the console channel is active, opens and checks each command, has the request answered, seals
// the answer under a fresh IV and completes the command, and is the consoles' key source. The
// console's actions and its stores fill dispatch and authid_data.
#pragma once

#include <string>

#include "libcommon/core/app_config.h"
#include "libcommon/core/qxbasetypes.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/key_source.h"
#include "libcommon/ext/pool_vantora.h"
#include "libcommon/ext/socket_manager.h"

namespace qx {

// What the console takes from the server at construction.
struct manager_console_services {
    app_config_unit manager_socket;  // section "managersocket" of "$.transport"
    bool active = false;             // the console channel runs only when set
    pool_vantora_ptr dh_pool;        // the server's Diffie-Hellman pool
};

class manager_console {
public:
    explicit manager_console(manager_console_services Services);
    virtual ~manager_console();
    manager_console(const manager_console&) = delete;
    manager_console& operator=(const manager_console&) = delete;

    // Keeps the password under which session keys are used and starts the console server when
    // the channel is active.
    void run(const auth_pass& Password);
    // Stops the console server; harmless when it never started, and when repeated.
    void close();
    // On a worker of the console server's pool: opens, checks and answers one command, then calls
    // its Complete once. A failure to build the answer leaves without Complete.
    void work_message(const manager_context_ptr& Context);
    // The consoles' key source (see key_source.h). This base knows no administrator: every
    // station gets the failure record and code 4.
    virtual void authid_data(const station_id& Id, authid_type Type, bytes& Data);

    socket_async_manager& get_transport() { return trans_; }

protected:
    // The JSON answer to one plain JSON request. This base knows no action (code 10).
    virtual std::string dispatch(const station_id& Id, const std::string& Request);
    // The failure record of a refused station, then code 4.
    [[noreturn]] void refuse(const station_id& Id);
    // An answer reporting Code and Text.
    static std::string error_answer(int Code, const std::string& Text);

private:
    manager_console_services services_;  // constant after construction
    auth_pass password_;                 // set by run before the server starts
    socket_async_manager trans_;
};

}  // namespace qx
