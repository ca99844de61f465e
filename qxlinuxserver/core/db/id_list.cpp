#include "qxlinuxserver/core/db/id_list.h"

#include <charconv>

#include "libcommon/core/qxls_exception.h"

namespace qx::db {

namespace {

[[noreturn]] void throw_invalid(int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::invalid_argument, true, QX_FILE, line);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<long long> parse_id_list(const columns_value& value) {
    std::vector<long long> ids;
    if (const auto* text = std::get_if<std::string>(&value)) {
        std::string_view rest(*text);
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            long long id = 0;
            auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
            if (item.empty() || ec != std::errc() || end != item.data() + item.size()) throw_invalid(__LINE__);
            ids.push_back(id);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
            if (rest.empty()) throw_invalid(__LINE__);
        }
    } else if (const auto* ll = std::get_if<long long>(&value)) {
        ids.push_back(*ll);
    } else if (const auto* l = std::get_if<long>(&value)) {
        ids.push_back(*l);
    } else if (const auto* i = std::get_if<int>(&value)) {
        ids.push_back(*i);
    } else {
        throw_invalid(__LINE__);
    }
    return ids;
}

void expand_id_list(std::string& text, sql_param& params, std::string_view open, std::string_view close) {
    auto it = params.find("InList");
    if (it == params.end()) return;
    std::vector<long long> ids = parse_id_list(it->second);
    params.erase(it);

    std::string list;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string name = "InList_" + std::to_string(i);
        if (i) list += ", ";
        list.append(open).append(name).append(close);
        params[name] = ids[i];
    }
    if (list.empty()) list = "NULL";

    const std::string placeholder = std::string(open) + "InList" + std::string(close);
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos)) {
        std::size_t end = pos + placeholder.size();
        if (close.empty() && end < text.size() && is_name_char(text[end])) {
            pos = end;
            continue;
        }
        text.replace(pos, placeholder.size(), list);
        pos += list.size();
    }
}

}  // namespace qx::db
