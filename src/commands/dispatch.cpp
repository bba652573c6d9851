/*
 * Holds the fixed table of commands, the map from command names to bodies, and the typed reading
 * of arguments. A body can be added only under a name in the table. A call is looked up there, its
 * arguments are wrapped in Args, and the body runs at once or through the task runner, as its row
 * says. Bodies then pull their arguments out by key, and every failure becomes an error text that
 * names the key and the command.
 */
#include "commands/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace hostdesk::commands {

namespace {

using K = ArgKind;

// These lists describe the arguments of a command. invoke does not check a call against them; a
// body finds a missing or wrong argument only when it reads it, so list and body must be changed
// together.
constexpr ArgSpec kSettings[] = {{"settings", K::settings}};
constexpr ArgSpec kToken[] = {{"token", K::optional_text}};
constexpr ArgSpec kName[] = {{"name", K::text}};
constexpr ArgSpec kFingerprint[] = {{"fingerprint", K::text}};
constexpr ArgSpec kFingerprintName[] = {{"fingerprint", K::text}, {"name", K::text}};
constexpr ArgSpec kUrl[] = {{"url", K::text}};
constexpr ArgSpec kWhich[] = {{"which", K::text}};
constexpr ArgSpec kEnabled[] = {{"enabled", K::boolean}};
constexpr ArgSpec kSetup[] = {{"serverName", K::text}, {"username", K::text}, {"password", K::text}};
constexpr ArgSpec kLogin[] = {{"username", K::text}, {"password", K::text}};
constexpr ArgSpec kAddLibrary[] = {{"name", K::text}, {"collectionType", K::text}, {"path", K::text}};
constexpr ArgSpec kLibraryPath[] = {{"library", K::text}, {"path", K::text}};
constexpr ArgSpec kBrowse[] = {{"parentId", K::text}, {"start", K::u32}, {"limit", K::u32}};
constexpr ArgSpec kArtwork[] = {{"itemId", K::text}, {"kind", K::text}};
constexpr ArgSpec kDelete[] = {{"itemId", K::text}, {"confirmed", K::boolean}};
constexpr ArgSpec kPath[] = {{"path", K::text}};
constexpr ArgSpec kShareId[] = {{"shareId", K::text}};
constexpr ArgSpec kPlexAddLibrary[] = {{"name", K::text}, {"kind", K::text}, {"path", K::text}};
constexpr ArgSpec kKey[] = {{"key", K::text}};
constexpr ArgSpec kKeyPath[] = {{"key", K::text}, {"path", K::text}};

constexpr Runs kNow = Runs::at_once;
constexpr Runs kTask = Runs::own_task;

// The array size must equal the number of rows: one row too many does not compile, and one too few
// leaves a default row at the end. A new command needs its row here before add accepts a body for
// it.
const std::array<CommandSpec, 51> kCommands = {{
    {"get_state", {}, kNow, true},
    {"update_settings", kSettings, kTask, true},
    {"set_duckdns_token", kToken, kTask, true},
    {"tls_test_lan_name", kName, kTask, true},
    {"renew_certificate", {}, kNow, true},
    {"syncplay_device_approve", kFingerprint, kNow, true},
    {"syncplay_device_deny", kFingerprint, kNow, true},
    {"syncplay_device_remove", kFingerprint, kNow, true},
    {"syncplay_device_rename", kFingerprintName, kNow, true},
    {"syncplay_reset_room_salt", {}, kNow, true},
    {"syncplay_create_managed_room", kName, kNow, true},
    {"clear_relay_cache", {}, kNow, true},
    {"get_logs", {}, kNow, true},
    {"clear_logs", {}, kNow, true},
    {"quit_app", {}, kNow, true},
    {"open_url", kUrl, kNow, false},
    {"open_folder", kWhich, kNow, true},
    {"open_in_browser", {}, kNow, false},
    {"pick_folder", {}, kTask, true},
    {"get_autostart", {}, kTask, true},
    {"set_autostart", kEnabled, kTask, true},
    {"check_for_update", {}, kTask, true},
    {"install_update", {}, kTask, true},
    {"jellyfin_setup", kSetup, kTask, true},
    {"jellyfin_login", kLogin, kTask, true},
    {"jellyfin_logout", {}, kNow, true},
    {"jellyfin_retry", {}, kNow, true},
    {"jellyfin_libraries", {}, kTask, true},
    {"jellyfin_add_library", kAddLibrary, kTask, true},
    {"jellyfin_remove_library", kName, kTask, true},
    {"jellyfin_add_path", kLibraryPath, kTask, true},
    {"jellyfin_remove_path", kLibraryPath, kTask, true},
    {"jellyfin_rescan", {}, kTask, true},
    {"jellyfin_browse", kBrowse, kTask, true},
    {"jellyfin_artwork", kArtwork, kTask, true},
    {"jellyfin_delete_item", kDelete, kTask, true},
    {"jellyfin_sort_preview", kPath, kTask, true},
    {"jellyfin_sort", kPath, kTask, true},
    {"jellyfin_sort_undo", kPath, kTask, true},
    {"jellyfin_sorted_folders", {}, kTask, true},
    {"plex_link_start", {}, kTask, true},
    {"plex_link_cancel", {}, kNow, true},
    {"plex_logout", {}, kTask, true},
    {"plex_refresh", {}, kNow, true},
    {"plex_remove_invite", kShareId, kTask, true},
    {"plex_libraries", {}, kTask, true},
    {"plex_add_library", kPlexAddLibrary, kTask, true},
    {"plex_remove_library", kKey, kTask, true},
    {"plex_add_path", kKeyPath, kTask, true},
    {"plex_remove_path", kKeyPath, kTask, true},
    {"plex_rescan", {}, kTask, true},
}};

// A floating-point value as a JSON reader shows it: shortest form, with a
// decimal point for whole numbers.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // 2.0 formats as "2" and becomes "2.0", while 1.5 and 1e+30 already show that they are not
  // integers. Infinity and NaN are left as they are.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string found_text(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // both kinds need a case to print in full range.
    case T::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case T::string:
      // Dumping adds the quotes and escapes. The replace handler matters because the default one
      // throws on invalid UTF-8, which would turn an error message into an exception.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      break;
  }
  return "unknown value";
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// Matching is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole run.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For a value of the wrong JSON type: 3 where text is wanted gives "invalid type: integer `3`,
// expected a string".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

// For a value of the right type but out of range: 4294967296 read as u32 gives "invalid value:
// integer `4294967296`, expected u32".
std::string value_mismatch(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text(found), expected);
}

Args::Args(std::string command, nlohmann::json args, bool bytes_payload)
    : command_(std::move(command)), args_(std::move(args)), bytes_payload_(bytes_payload) {}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, command_, reason);
}

// There are three outcomes: an error for a bytes payload, a null pointer for an absent key, or a
// pointer into args_ that is valid only while this object lives. A key holding JSON null counts as
// present and gives a non-null pointer.
Result<const nlohmann::json*> Args::lookup(std::string_view key) const {
  if (bytes_payload_) {
    return fail(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  // Arguments that are not an object are treated as having no keys, so required reads report a
  // missing key.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (*v == nullptr)
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  // An explicit JSON null ends up here as a type error, not as a missing key.
  if (!(*v)->is_string()) return fail(invalid(key, type_mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  // Absent and null both mean no text, while an empty string is kept as a value.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid(key, type_mismatch(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (*v == nullptr)
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  // Nothing is converted: 1 and "true" are both type errors.
  if (!(*v)->is_boolean()) return fail(invalid(key, type_mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (*v == nullptr)
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  const auto& j = **v;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The unsigned case must come first, because is_number_integer is also true for unsigned values,
  // and reading a huge one as int64 would wrap.
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > kMax) return fail(invalid(key, value_mismatch(j, "u32")));
    return static_cast<std::uint32_t>(j.get<std::uint64_t>());
  }
  if (j.is_number_integer()) {
    const auto n = j.get<std::int64_t>();
    // The sign is tested before the cast; -1 cast to unsigned would be a huge number and lose its
    // meaning.
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return fail(invalid(key, value_mismatch(j, "u32")));
    return static_cast<std::uint32_t>(n);
  }
  // Floating-point numbers land here even when whole, so 5.0 is refused as a type, not as a value.
  return fail(invalid(key, type_mismatch(j, "u32")));
}

Result<nlohmann::json> Args::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  if (*v == nullptr)
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  // Returns a copy of any JSON type, an explicit null included, and leaves further checks to the
  // body.
  return **v;
}

Dispatcher::Dispatcher(TaskRunner run_task) : run_task_(std::move(run_task)) {}

Result<void> Dispatcher::add(std::string_view name, Body body) {
  const auto* spec = find_command(name);
  if (spec == nullptr) return fail(fmt::format("{} is not a command of the table", name));
  // Adding the same name again replaces the earlier body.
  bodies_[spec->name] = std::move(body);
  return {};
}

bool Dispatcher::has(std::string_view name) const { return bodies_.contains(name); }

void Dispatcher::invoke(platform::shell::Invoke call, Reply reply) const {
  const auto* spec = find_command(call.command);
  // A name outside the table and a listed command without a body get the same "not found" answer.
  auto it = spec == nullptr ? bodies_.end() : bodies_.find(spec->name);
  if (it == bodies_.end()) {
    reply.reject(not_found_text(call.command));
    return;
  }
  // The name is moved out here, so the not-found text above has to be built first. spec and it do
  // not depend on the moved string.
  Args args(std::move(call.command), std::move(call.args), call.bytes_payload);
  // Without a task runner, own_task commands also run in the caller, before invoke returns.
  if (spec->runs == Runs::at_once || !run_task_) {
    it->second(args, std::move(reply));
    return;
  }
  // The task may run after invoke has returned, so it owns a copy of the body along with the
  // arguments and reply. It is mutable so that the reply can be moved into the body, which makes
  // it good for one run.
  run_task_([body = it->second, args = std::move(args), reply = std::move(reply)]() mutable {
    body(args, std::move(reply));
  });
}

}  // namespace hostdesk::commands
