/*
 * Keeps the guest account in step with the sharing switch. One run lists the users, picks the
 * guest or creates it, reads that user's current policy, and posts it back with the guest's
 * members overlaid. The steps depend on each other through the id, and the first failure ends the
 * run. No state is held here: the caller passes in the stored id and gets back the one in use.
 */
#include "jellyfin/share.h"

#include "jellyfin/browse.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"

namespace hostdesk::jellyfin::share {

namespace {

using platform::json::Json;

// Each byte becomes two hex digits, so 24 bytes give the 48 digits of the password.
constexpr std::size_t kPasswordBytes = 24;

struct UserEntry {
  std::string id;
  std::string name;
};

// False for an absent id as well, so callers need no separate check before using the value.
bool usable_id(const std::optional<std::string>& id) { return id && library::check_item_id(*id).has_value(); }

// Empty for a missing member, a member of another type or a value that is not an object; the
// caller cannot tell these apart.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GET /Users as entries; elements without a usable id are passed over.
api::ApiResult<std::vector<UserEntry>> user_entries(const Json& doc, long status) {
  // Only a reply that is not a list fails as a whole; a single bad element costs just that
  // element.
  if (!doc.is_array()) return api::api_fail("error decoding response body: expected a list of users", status);
  std::vector<UserEntry> out;
  for (const auto& element : doc) {
    std::optional<std::string> id;
    if (element.is_object())
      if (auto it = element.find("Id"); it != element.end() && it->is_string()) id = it->get<std::string>();
    if (!usable_id(id)) continue;
    out.push_back({*id, text_member(element, "Name")});
  }
  return out;
}

// The stored id is tried over the whole list before the name, so a guest account renamed in
// Jellyfin is still found. The name serves when no id is stored, or when the stored one is
// unusable or no longer listed. In both passes the first match wins.
std::optional<std::string> find_guest(const std::vector<UserEntry>& users,
                                      const std::optional<std::string>& stored,
                                      const std::optional<std::string>& admin) {
  const UserEntry* found = nullptr;
  if (usable_id(stored))
    for (const auto& u : users)
      if (u.id == *stored) {
        found = &u;
        break;
      }
  if (found == nullptr)
    for (const auto& u : users)
      if (u.name == kGuestName) {
        found = &u;
        break;
      }
  // The administrator is never taken for the guest, since the policy written later would remove
  // its rights and could disable it. Without an administrator id this comparison is skipped.
  if (found == nullptr || (admin && found->id == *admin)) return std::nullopt;
  return found->id;
}

}  // namespace

std::string new_guest_password() {
  const auto bytes = platform::crypto::random_bytes(kPasswordBytes);
  return platform::hex_encode(bytes);
}

// Starts from a copy of the policy, so members not named here keep their values. The fixed ones
// are set again on each call, which reverts changes made to them in Jellyfin; only IsDisabled
// depends on the switch.
Json guest_policy(const Json& policy, bool sharing) {
  Json p = policy.is_object() ? policy : Json::object();
  p["IsAdministrator"] = false;
  p["IsHidden"] = true;
  p["IsDisabled"] = !sharing;
  p["EnableRemoteAccess"] = true;
  p["EnableContentDeletion"] = false;
  p["EnableRemoteControlOfOtherUsers"] = false;
  p["EnableSharedDeviceControl"] = false;
  p["EnableLiveTvManagement"] = false;
  p["EnableSubtitleManagement"] = false;
  p["EnableLyricManagement"] = false;
  p["EnableCollectionManagement"] = false;
  p["EnableUserPreferenceAccess"] = false;
  p["EnableContentDeletionFromFolders"] = Json::array();
  return p;
}

platform::Task<api::ApiResult<std::optional<std::string>>> ensure_guest_user(
    const api::JellyfinApi& api, std::optional<std::string> guest_id, std::optional<std::string> admin_id,
    bool sharing) {
  auto list = api.request("GET", "/Users");
  auto list_reply = co_await api.send(std::move(list), "users");
  if (!list_reply) co_return std::unexpected(list_reply.error());
  auto list_doc = api::read_json(*list_reply);
  if (!list_doc) co_return std::unexpected(list_doc.error());
  auto users = user_entries(*list_doc, list_reply->status);
  if (!users) co_return std::unexpected(users.error());

  std::optional<std::string> id = find_guest(*users, guest_id, admin_id);
  // Nothing to disable, so no account is made just to be switched off.
  if (!id && !sharing) co_return std::optional<std::string>();
  if (!id) {
    Json body = Json::object();
    body["Name"] = std::string(kGuestName);
    // The password goes into this request only; the function returns the id alone.
    body["Password"] = new_guest_password();
    auto create = api.request("POST", "/Users/New");
    create.json(platform::json::dump(body));
    auto created = co_await api.send(std::move(create), "create user");
    if (!created) co_return std::unexpected(created.error());
    auto doc = api::read_json(*created);
    if (!doc) co_return std::unexpected(doc.error());
    std::optional<std::string> new_id;
    if (doc->is_object())
      if (auto it = doc->find("Id"); it != doc->end() && it->is_string()) new_id = it->get<std::string>();
    // Checked before the id becomes part of the request paths below. A failure from here on leaves
    // the new account in place, and the next run can find it by its name.
    if (!usable_id(new_id)) co_return api::api_fail(std::string(kNoIdInReply), created->status);
    id = std::move(new_id);
  }

  // Read for found and new users alike, so the policy is built on what the server holds now.
  auto read = api.request("GET", "/Users/" + *id);
  auto user_reply = co_await api.send(std::move(read), "user");
  if (!user_reply) co_return std::unexpected(user_reply.error());
  auto user = api::read_json(*user_reply);
  if (!user) co_return std::unexpected(user.error());
  // Stays null when the reply has no policy, which guest_policy treats as an empty object.
  Json current;
  if (user->is_object())
    if (auto it = user->find("Policy"); it != user->end()) current = *it;
  auto write = api.request("POST", "/Users/" + *id + "/Policy");
  write.json(platform::json::dump(guest_policy(current, sharing)));
  auto written = co_await api.send(std::move(write), "user policy");
  if (!written) co_return std::unexpected(written.error());
  co_return id;
}

}  // namespace hostdesk::jellyfin::share
