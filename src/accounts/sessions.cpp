// sessions.json: one stored Session per server origin, for the owner only.
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "common/files.h"
#include "common/json.h"

namespace kavri {

namespace {

constexpr const char* sessions_file = "sessions.json";
constexpr int indent = 2;

using Table = std::map<std::string, Session>;

// One session object: "token" and "device" strings and "user" a signed
// 64-bit integer, each exactly once; other keys are ignored.
std::optional<Session> session_from(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto token = value.find("token");
    auto device = value.find("device");
    auto user = value.find("user");
    if (token == value.end() || device == value.end() || user == value.end()) return std::nullopt;
    if (!token->is_string() || !device->is_string()) return std::nullopt;
    Session s;
    s.token = token->get<std::string>();
    s.device = device->get<std::string>();
    if (user->is_number_integer() && !user->is_number_unsigned()) {
        s.user = user->get<std::int64_t>();
    } else if (user->is_number_unsigned()) {
        auto u = user->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        s.user = static_cast<std::int64_t>(u);
    } else {
        return std::nullopt;
    }
    return s;
}

// The whole table, or none when the file is missing, unreadable or breaks
// any rule of its form.
std::optional<Table> read_table(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text || !json_depth_within(*text)) return std::nullopt;
    // A session key that stands twice makes the file unreadable; the parse
    // itself keeps the later of two members.
    bool duplicate = false;
    std::vector<std::set<std::string>> keys;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            keys.emplace_back();
        } else if (event == E::object_end) {
            keys.pop_back();
        } else if (event == E::key && depth == 2 && !keys.empty()) {
            const auto& name = parsed.get_ref<const std::string&>();
            if ((name == "token" || name == "device" || name == "user") && !keys.back().insert(name).second) {
                duplicate = true;
            }
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*text, watch, true, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (duplicate || !doc.is_object()) return std::nullopt;
    // A UTF-8 byte order mark is not part of the form.
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    Table table;
    for (const auto& [origin, value] : doc.items()) {
        auto s = session_from(value);
        if (!s) return std::nullopt;
        table.emplace(origin, std::move(*s));
    }
    return table;
}

std::string table_text(const Table& table) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [origin, s] : table) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["token"] = s.token;
        entry["device"] = s.device;
        entry["user"] = s.user;
        doc[origin] = std::move(entry);
    }
    return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<Session> load_session(const std::filesystem::path& data_dir, const std::string& origin) {
    auto table = read_table(data_dir / sessions_file);
    if (!table) return std::nullopt;
    auto it = table->find(origin);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

Status store_session(const std::filesystem::path& data_dir, const std::string& origin,
                     const std::optional<Session>& session) {
    const auto path = data_dir / sessions_file;
    Table table = read_table(path).value_or(Table{});
    if (session) {
        table[origin] = *session;
    } else {
        table.erase(origin);
    }
    return write_private(path, table_text(table));
}

Status remove_session(const std::filesystem::path& data_dir, const std::string& origin) {
    return store_session(data_dir, origin, std::nullopt);
}

}  // namespace kavri
