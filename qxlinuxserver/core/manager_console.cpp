// The manager console's command envelope and the start and stop of its server.
#include "qxlinuxserver/core/manager_console.h"

#include "libcommon/core/json_serializer.h"
#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/console_message.h"
#include "libcommon/ext/socket_security.h"
#include "libcommon/os/qxlssyslog.h"

namespace qx {

manager_console::manager_console(manager_console_services Services) : services_(std::move(Services)) {}

manager_console::~manager_console() { trans_.close(); }

void manager_console::run(const auth_pass& Password) {
    password_ = Password;
    if (!services_.active) return;
    trans_.init(
        services_.manager_socket, services_.dh_pool, [this](const manager_context_ptr& C) { work_message(C); },
        [this](const bytes& Id, authid_type Type, bytes& Data) { authid_data(Id, Type, Data); }, password_);
}

void manager_console::close() { trans_.close(); }

void manager_console::refuse(const station_id& Id) {
    syslog::notice() << log::attribute_value<log::attribute::result>{false} << log::action_id{log::qxauth}
                     << log::action{"Administrator authentication failed"} << log::login{hex_station(Id)};
    qxls_exception::throw_exception(e_internal, exception_codes::station_id, true, QX_FILE, __LINE__);
}

void manager_console::authid_data(const station_id& Id, authid_type, bytes&) { refuse(Id); }

std::string manager_console::dispatch(const station_id&, const std::string&) {
    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, false, QX_FILE, __LINE__);
}

std::string manager_console::error_answer(int Code, const std::string& Text) {
    manager::response answer;
    answer.status.code = static_cast<long>(Code);
    answer.error.code = static_cast<long>(Code);
    answer.error.info = Text;
    answer.reply_to(nullptr);
    json_archive ar;
    ar.begin();
    answer.serialize(ar);
    ar.end();
    return ar.get_string();
}

void manager_console::work_message(const manager_context_ptr& Context) {
    std::string answer;
    try {
        bytes plain = crypto::decrypt(Context->Key, password_, Context->IV, Context->Data);
        plain.resize(static_cast<std::size_t>(Context->DataSize), 0);
        if (plain.empty() || !crypto::compare_hash(plain, Context->DataHash))
            qxls_exception::throw_exception(e_internal, exception_codes::hash_mismatch, false, QX_FILE, __LINE__);
        answer = dispatch(Context->IdStation, std::string(plain.begin(), plain.end()));
    } catch (const qxls_exception& e) {
        answer = error_answer(e.code(), e.what());
    } catch (const std::exception& e) {
        answer = error_answer(exception_codes::undefined, e.what());
    }
    const bytes plain(answer.begin(), answer.end());
    Context->IV = crypto::get_iv();
    Context->DataHash = crypto::get_hash(plain);
    Context->DataSize = plain.size();
    Context->Data = crypto::encrypt(Context->Key, password_, Context->IV, plain);
    if (Context->Complete) Context->Complete(Context);
}

}  // namespace qx
