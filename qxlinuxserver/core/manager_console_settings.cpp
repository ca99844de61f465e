// Console actions 1 to 8, 10 and 305: the code dictionaries, the server's settings and the main
// key pair. They only read; nothing is logged, mailed or written.
#include <algorithm>
#include <any>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/core/records/dictionary.h"
#include "libcommon/core/records/keys.h"
#include "libcommon/core/records/settings.h"
#include "libcommon/ext/socket_base.h"
#include "qxlinuxserver/core/manager_console.h"

namespace qx {

namespace {

constexpr std::size_t max_hostname = 64;

template <typename Request>
std::vector<std::shared_ptr<manager::dictionary>> dictionary_of(entities_db& Store) {
    return storage_row::transform::to_messages<manager::dictionary>(Store.select(Request()));
}

// "interface:port" of a socket section; the port as an integer of any width.
std::string interface_of(const app_config_unit& Section) {
    const std::string& lInterface = std::any_cast<const std::string&>(Section.at("interface"));
    const std::any& lPort = Section.at("port");
    long long lValue = 0;
    if (const auto* i = std::any_cast<int>(&lPort))
        lValue = *i;
    else if (const auto* l = std::any_cast<long>(&lPort))
        lValue = *l;
    else
        lValue = std::any_cast<long long>(lPort);
    return lInterface + ":" + std::to_string(lValue);
}

std::string lower(std::string_view Text) {
    std::string out(Text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A key whose value is secret, compared after percent-decoding and without regard to case.
bool secret_key(std::string_view Key) {
    std::string lKey;
    for (std::size_t i = 0; i < Key.size(); ++i) {
        if (Key[i] == '%' && i + 2 < Key.size() && std::isxdigit(static_cast<unsigned char>(Key[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(Key[i + 2]))) {
            lKey += static_cast<char>(std::stoi(std::string(Key.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            lKey += Key[i];
        }
    }
    lKey = lower(lKey);
    return lKey == "password" || lKey == "sslpassword";
}

std::optional<std::string> public_uri(const std::string& Uri, std::size_t SchemeEnd) {
    const std::size_t lStart = SchemeEnd + 3;
    std::string out = Uri.substr(0, lStart);
    // As libpq reads it, the user information runs to the first '@' before the first '/' (a '?' in
    // it is part of the password), and the password follows its first ':'. A further '@' in the
    // host part before its path or query means a password with an unescaped '@': all of it up to
    // the last such '@' goes too.
    const std::size_t lSlash = Uri.find('/', lStart);
    const std::size_t lAuthority = lSlash == std::string::npos ? Uri.size() : lSlash;
    const std::size_t lFirstAt = Uri.find('@', lStart);
    std::size_t lRest = lStart;
    if (lFirstAt != std::string::npos && lFirstAt < lAuthority) {
        const std::string_view lUser(Uri.data() + lStart, lFirstAt - lStart);
        out += std::string(lUser.substr(0, lUser.find(':')));
        out += '@';
        lRest = lFirstAt + 1;
        const std::size_t lHostEnd = std::min(lAuthority, Uri.find('?', lRest));
        const std::size_t lLastAt = Uri.rfind('@', lHostEnd == lRest ? lRest : lHostEnd - 1);
        if (lLastAt != std::string::npos && lLastAt >= lRest && lLastAt < lHostEnd) lRest = lLastAt + 1;
    }
    const std::size_t lQuery = Uri.find('?', lRest);
    const std::size_t lBody = lQuery == std::string::npos ? Uri.size() : lQuery;
    out += Uri.substr(lRest, lBody - lRest);
    if (lQuery == std::string::npos) return out;
    std::string lKept;
    std::size_t lPos = lQuery + 1;
    while (lPos <= Uri.size()) {
        std::size_t lEnd = Uri.find('&', lPos);
        if (lEnd == std::string::npos) lEnd = Uri.size();
        const std::string_view lParam(Uri.data() + lPos, lEnd - lPos);
        const std::string_view lKey = lParam.substr(0, lParam.find('='));
        if (!lParam.empty() && !secret_key(lKey)) {
            if (!lKept.empty()) lKept += '&';
            lKept += std::string(lParam);
        }
        lPos = lEnd + 1;
    }
    if (!lKept.empty()) out += "?" + lKept;
    return out;
}

// The key/value form: "key = value" pairs, a value bare or in single quotes with '\' escapes.
std::optional<std::string> public_pairs(const std::string& Text) {
    std::string out;
    std::size_t i = 0;
    const auto blank = [&] {
        while (i < Text.size() && std::isspace(static_cast<unsigned char>(Text[i]))) ++i;
    };
    for (;;) {
        blank();
        if (i >= Text.size()) break;
        const std::size_t lKeyStart = i;
        while (i < Text.size() && Text[i] != '=' && !std::isspace(static_cast<unsigned char>(Text[i]))) ++i;
        const std::string lKey = Text.substr(lKeyStart, i - lKeyStart);
        blank();
        if (lKey.empty() || i >= Text.size() || Text[i] != '=') return std::nullopt;
        ++i;
        blank();
        std::size_t lValueStart = i;
        if (i < Text.size() && Text[i] == '\'') {
            ++i;
            bool lClosed = false;
            while (i < Text.size()) {
                if (Text[i] == '\\' && i + 1 < Text.size()) {
                    i += 2;
                    continue;
                }
                if (Text[i] == '\'') {
                    lClosed = true;
                    ++i;
                    break;
                }
                ++i;
            }
            if (!lClosed) return std::nullopt;
        } else {
            while (i < Text.size() && !std::isspace(static_cast<unsigned char>(Text[i]))) {
                if (Text[i] == '\\' && i + 1 < Text.size()) ++i;
                ++i;
            }
        }
        if (secret_key(lKey)) continue;
        if (!out.empty()) out += ' ';
        out += lKey + "=" + Text.substr(lValueStart, i - lValueStart);
    }
    return out;
}

}  // namespace

std::optional<std::string> manager_console::public_connection(const std::string& Connection) {
    const std::size_t lScheme = Connection.find("://");
    if (lScheme != std::string::npos) {
        const std::string lName = lower(std::string_view(Connection).substr(0, lScheme));
        if (lName != "postgresql" && lName != "postgres") return std::nullopt;
        return public_uri(Connection, lScheme);
    }
    return public_pairs(Connection);
}

manager::response_ptr manager_console::exe_dictionary(manager::request_ptr Request) {
    manager::response lReply = manager::response().statuscode(0);
    auto lStore = entities();
    switch (Request->action.get()) {
    case e_action_dic_rec_type:
        lReply.records(dictionary_of<db_select::dictionary_rectype>(*lStore));
        break;
    case e_action_dic_fs_type:
        lReply.records(dictionary_of<db_select::dictionary_fstype>(*lStore));
        break;
    case e_action_dic_status:
        lReply.records(dictionary_of<db_select::dictionary_status>(*lStore));
        break;
    case e_action_dic_resource_type:
        lReply.records(dictionary_of<db_select::dictionary_resource>(*lStore));
        break;
    case e_action_dic_alg:
        lReply.records(dictionary_of<db_select::dictionary_algorithm>(*lStore));
        break;
    case e_action_dic_evtype:
        lReply.records(dictionary_of<db_select::dictionary_event>(*lStore));
        break;
    case e_action_dic_msg:
        lReply.records(dictionary_of<db_select::dictionary_message>(*lStore));
        break;
    case e_action_dic_cmd:
        lReply.records(dictionary_of<db_select::dictionary_cmd>(*lStore));
        break;
    default:
        break;
    }
    return smart_builder::shared(std::move(lReply));
}

manager::response_ptr manager_console::exe_server_cfg(manager::request_ptr) {
    const app_config_unit lDatabase = config_section("database");
    auto lConfig = std::make_shared<manager::server_config>();
    const std::string& lConnector = std::any_cast<const std::string&>(lDatabase.at("connector"));
    lConfig->storage = lConnector;
    if (lConnector == "sqlite") {
        lConfig->connection = std::any_cast<const std::string&>(lDatabase.at("filename"));
    } else if (auto lPublic = public_connection(std::any_cast<const std::string&>(lDatabase.at("connection")))) {
        lConfig->connection = std::move(*lPublic);
    }
    lConfig->manager_interface = interface_of(config_section("managersocket"));
    lConfig->agent_interface = interface_of(config_section("agentsocket"));
    std::string lHost = socket_utils::get_hostname();
    if (lHost.size() > max_hostname) lHost.resize(max_hostname);
    lConfig->hostName = std::move(lHost);
    return smart_builder::shared(manager::response().statuscode(0).records(lConfig));
}

manager::response_ptr manager_console::exe_server_mainsecret(manager::request_ptr) {
    auto lRow = entities()->select(db_select::main_keypair());
    manager::response lReply = manager::response().statuscode(0);
    if (lRow) lReply.records(storage_row::transform::to_message<manager::main_secret>(lRow));
    return smart_builder::shared(std::move(lReply));
}

}  // namespace qx
