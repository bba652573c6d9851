/*
 * Turns two Jellyfin endpoints into plain structs. Both requests go through the client, whose
 * errors are passed on, and a success status alone is not enough: the body must also have the
 * expected shape. The parser of the public facts works on text alone, and its caller adds the HTTP
 * status to a failure.
 */
#include "jellyfin/server_info.h"

#include "platform/json_reader.h"

namespace hostdesk::jellyfin::api {

namespace json = platform::json;

platform::Task<ApiResult<SignIn>> authenticate_by_name(const JellyfinApi& api, std::string user,
                                                       std::string password) {
  // Keys in ascending order: {"Pw":...,"Username":...}.
  json::Json body = json::Json::object();
  body["Pw"] = password;
  body["Username"] = user;
  auto req = api.request("POST", "/Users/AuthenticateByName");
  req.json(json::dump(body));
  std::string action = "sign in";
  auto reply = co_await api.send(std::move(req), std::move(action));
  if (!reply) {
    // The status is kept beside the replaced text, so callers can still tell this case by number.
    if (reply.error().status == 401) co_return api_fail(std::string(kWrongPassword), 401);
    co_return std::unexpected(reply.error());
  }
  auto doc = read_json(*reply);
  if (!doc) co_return std::unexpected(doc.error());
  // The pointer stays null for a reply that is not an object, so the lookup by key runs on objects
  // only. A token that is missing or not a string fails the sign-in, even after a success status.
  const auto* token = doc->is_object() ? &(*doc)["AccessToken"] : nullptr;
  if (token == nullptr || !token->is_string())
    co_return api_fail("sign in: no access token in reply", reply->status);
  SignIn out;
  out.token = token->get<std::string>();
  out.user_name = user;
  // The user block is optional: a member that is missing or not a string leaves its default, so a
  // sign-in can succeed with an empty user id.
  if (auto u = doc->find("User"); u != doc->end() && u->is_object()) {
    if (auto id = u->find("Id"); id != u->end() && id->is_string()) out.user_id = id->get<std::string>();
    if (auto n = u->find("Name"); n != u->end() && n->is_string()) out.user_name = n->get<std::string>();
  }
  co_return out;
}

ApiResult<PublicInfo> parse_public_info(std::string_view body) {
  json::ParseOptions opts;
  opts.reject_duplicate_keys = true;
  auto doc = json::parse(body, opts);
  if (!doc) return api_fail("error decoding response body: " + doc.error());
  auto r = json::Reader::of(*doc);
  if (!r) return api_fail("error decoding response body: " + r.error());
  PublicInfo info;
  // All four members are read first and checked afterwards, texts before the flag; the first bad
  // one in that order gives the error. The struct is filled only once all have passed.
  auto name = r->get_string("ServerName", "");
  auto version = r->get_string("Version", "");
  auto id = r->get_string("Id", "");
  auto wizard = r->get_bool("StartupWizardCompleted", false);
  for (const auto* text : {&name, &version, &id})
    if (!*text) return api_fail("error decoding response body: " + text->error());
  if (!wizard) return api_fail("error decoding response body: " + wizard.error());
  info.server_name = *name;
  info.version = *version;
  info.id = *id;
  info.startup_wizard_completed = *wizard;
  return info;
}

platform::Task<ApiResult<PublicInfo>> public_info(const JellyfinApi& api) {
  auto req = api.request("GET", "/System/Info/Public");
  std::string action = "server info";
  auto reply = co_await api.send(std::move(req), std::move(action));
  if (!reply) co_return std::unexpected(reply.error());
  auto info = parse_public_info(reply->body);
  // The parser never sees the reply, so its error is rebuilt here with the status.
  if (!info) co_return api_fail(info.error().text, reply->status);
  co_return info;
}

}  // namespace hostdesk::jellyfin::api
