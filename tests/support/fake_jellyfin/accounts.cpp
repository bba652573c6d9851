/*
 * Answers the user and Quick Connect requests out of two JSON values that live as long as the
 * Accounts object. The constructor fills them from the configuration, and handle() then tests
 * method and route in turn, reading or changing the user array in place. A request that matches no
 * branch yields no answer, which main.cpp turns into a 404. Tokens are checked there before
 * handle() is called.
 */
#include "accounts.h"

#include <cstdio>
#include <regex>

namespace fake_jellyfin {

namespace {

using Json = nlohmann::json;

std::string text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What Jellyfin gives a user it creates.
Json default_policy() {
  return {
      {"IsAdministrator", false},
      {"IsHidden", false},
      {"IsDisabled", false},
      {"EnableRemoteAccess", true},
      {"EnableContentDeletion", false},
      {"EnableUserPreferenceAccess", true},
      {"EnableCollectionManagement", false},
      {"MaxActiveSessions", 0},
      {"AuthenticationProviderId", "Jellyfin.Server.Implementations.Users.DefaultAuthenticationProvider"}};
}

std::string value_of(const Query& q, const std::string& key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return {};
}

}  // namespace

// Entries that are not objects are dropped, so find() can call value() on each user. An entry
// without a string Id is still listed but can't be found by id.
Accounts::Accounts(const Json& config) {
  if (auto it = config.find("accounts"); it != config.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      Json user = a;
      if (!user.contains("Policy")) user["Policy"] = default_policy();
      users_.push_back(std::move(user));
    }
  }
  if (auto it = config.find("quick_connect_codes"); it != config.end() && it->is_object()) codes_ = *it;
}

// The pointer goes into the users_ array, so adding or erasing a user invalidates it. With
// duplicate ids the first one wins.
Json* Accounts::find(const std::string& id) {
  for (auto& u : users_)
    if (u.value("Id", Json()).is_string() && u["Id"] == id) return &u;
  return nullptr;
}

std::optional<Answer> Accounts::handle(const std::string& method, const std::string& route,
                                       const Query& query, const std::string& body) {
  static const std::regex kUser("/Users/([^/]+)");
  static const std::regex kPolicy("/Users/([^/]+)/Policy");
  std::smatch m;
  if (method == "GET" && route == "/Users") return Answer{200, text(users_)};
  if (method == "POST" && route == "/Users/New") {
    // With exceptions off, a malformed body parses to a discarded value, which fails is_object()
    // and ends as 400.
    const Json req = Json::parse(body, nullptr, false);
    if (!req.is_object() || !req.value("Name", Json()).is_string()) return Answer{400, ""};
    char id[40];
    // Six fixed characters plus 26 zero-padded hex digits make 32, which fits the buffer; the
    // tenth user's id ends in "0a".
    std::snprintf(id, sizeof id, "c0ffee%026x", next_id_++);
    Json user = {{"Id", id}, {"Name", req["Name"]}, {"Policy", default_policy()}};
    users_.push_back(user);
    return Answer{200, text(user)};
  }
  if (method == "POST" && std::regex_match(route, m, kPolicy)) {
    Json* user = find(m[1]);
    if (user == nullptr) return Answer{404, ""};
    const Json policy = Json::parse(body, nullptr, false);
    if (!policy.is_object()) return Answer{400, ""};
    (*user)["Policy"] = policy;
    return Answer{204, ""};
  }
  if ((method == "GET" || method == "DELETE") && std::regex_match(route, m, kUser) && m[1] != "New") {
    Json* user = find(m[1]);
    if (user == nullptr) return Answer{404, ""};
    if (method == "GET") return Answer{200, text(*user)};
    // erase() needs an iterator, so the loop looks for the element at the found address and stops,
    // since erasing invalidates the iterator.
    for (auto it = users_.begin(); it != users_.end(); ++it) {
      if (&*it == user) {
        users_.erase(it);
        break;
      }
    }
    return Answer{204, ""};
  }
  if (method == "POST" && route == "/QuickConnect/Authorize") {
    const std::string code = value_of(query, "code");
    auto it = codes_.find(code);
    if (code.empty() || it == codes_.end() || find(value_of(query, "userId")) == nullptr)
      return Answer{404, ""};
    // A value that is not a string counts as "true". The code stays registered, so it can be used
    // again.
    const std::string how = it->is_string() ? it->get<std::string>() : "true";
    if (how == "204") return Answer{204, ""};
    return Answer{200, how == "false" ? "false" : "true"};
  }
  return std::nullopt;
}

}  // namespace fake_jellyfin
