/*
 * Decides where each secret lives, trying the desktop store first and a JSON file second. Writing
 * to the file is a read, change and rewrite of the whole map, so store() depends on read_file
 * reporting an unusable file through its error field rather than as an empty map. Values are
 * registered for redaction as they enter, whether from a caller, the environment, the store or the
 * file. Nothing is cached, so each call consults its sources again.
 */
#include "secrets/secrets.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/atomic_write.h"
#include "config/move_aside.h"
#include "platform/fs.h"
#include "config/strict_json.h"
#include "logging/log.h"
#include "logging/redaction.h"
#include "logging/utf8.h"
#include "secrets/secret_service.h"
#include "secrets/unicode_space.h"

namespace hostdesk::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "secrets";

// All or nothing: {"a":"x","b":1} is rejected whole because of the number, while {} is valid and
// gives an empty map.
std::optional<SecretMap> parse_file(std::string_view text) {
  if (!logging::is_valid_utf8(text)) return std::nullopt;
  auto doc = config::parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  SecretMap out;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

// Blankness is judged on the trimmed text, but the value is returned with its white space intact.
std::optional<std::string> env_override() {
  const char* v = std::getenv(std::string(kDuckdnsTokenVariable).c_str());
  if (v == nullptr || !logging::is_valid_utf8(v) || trim_space(v).empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

void register_for_redaction(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  // Counts bytes after trimming: " abc " leaves 3 and is not registered, "abcd" is.
  if (trimmed.size() < kMinRedactedBytes) return;
  logging::redaction_list().add(trimmed);
}

FileRead read_file(const fs::path& file, const platform::Clock& clock) {
  FileRead out;
  auto text = platform::fs::read_file_errno(file);
  if (!text) {
    // A missing file, or a missing folder on its path, is the normal state before anything was
    // stored, so it gives an empty map and no error.
    if (text.error() != ENOENT && text.error() != ENOTDIR) {  // not there at all
      out.error = fmt::format("read {}: {}", platform::fs::display_path(file), platform::fs::os_error_text(text.error()));
      log::warn(kTarget, "secrets file could not be read; leaving it as it is", {{"error", out.error}});
    }
    return out;
  }
  if (auto parsed = parse_file(*text)) {
    out.secrets = std::move(*parsed);
  } else {
    log::warn(kTarget, "secrets file unreadable, treating it as empty");
    // Once the bad file is out of the way, the error stays empty and a later store may write a
    // fresh file. If the move fails, the error is set and keeps store() from overwriting the
    // contents.
    if (!config::move_aside(file, clock, kTarget)) {
      out.error =
          fmt::format("the unreadable secrets file {} could not be moved aside", platform::fs::display_path(file));
    }
  }
  // Whatever was in the file is as secret as what is stored now.
  for (const auto& [name, value] : out.secrets) register_for_redaction(value);
  return out;
}

Result<void> write_file(const fs::path& file, const SecretMap& secrets) {
  if (secrets.empty()) {
    ::unlink(file.c_str());  // a failure leaves an old file; nothing to report
    return {};
  }
  nlohmann::json doc = nlohmann::json::object();  // std::map: ascending byte order
  for (const auto& [name, value] : secrets) doc[name] = value;
  // The replace handler makes dump() write a replacement character for invalid UTF-8, where the
  // default would throw.
  return config::write_atomic(file, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<void> store(const fs::path& file, std::string_view name, std::string_view value) {
  // Registered before anything else, so it already covers the warning and any error text that
  // follows.
  register_for_redaction(value);
  if (service_store(name, value)) {
    FileRead read = read_file(file);
    if (!read.error.empty()) return fail(std::move(read.error));
    auto it = read.secrets.find(name);
    // The usual case, with no older copy in the file; returning here avoids a needless rewrite.
    if (it == read.secrets.end()) return {};
    read.secrets.erase(it);
    // If the erased secret was the last one, the map is empty and write_file removes the file.
    return write_file(file, read.secrets);
  }
  log::warn(kTarget, "OS credential store unavailable, storing secret in an owner-only file",
            {{"key", name}});
  FileRead read = read_file(file);
  // Rewriting a file that could not be read would drop the other secrets.
  if (!read.error.empty()) return fail(std::move(read.error));
  read.secrets[std::string(name)] = std::string(value);
  return write_file(file, read.secrets);
}

// The first source with a value wins, so an override hides a stored token without changing it.
std::optional<std::string> load(const fs::path& file, std::string_view name) {
  if (name == kDuckdnsToken) {
    if (auto v = env_override()) {
      register_for_redaction(*v);
      return v;
    }
  }
  // Both a failed lookup and a successful one without an item continue to the file, where store()
  // puts values while the store is unavailable.
  auto found = service_lookup(name);
  if (found && found->value) {
    register_for_redaction(*found->value);
    return found->value;
  }
  if (!found) log::debug(kTarget, "credential store read failed", {{"error", found.error()}, {"key", name}});
  FileRead read = read_file(file);
  auto it = read.secrets.find(name);
  if (it == read.secrets.end()) return std::nullopt;
  return it->second;  // registered by read_file
}

Result<void> delete_secret(const fs::path& file, std::string_view name) {
  (void)service_clear(name);
  FileRead read = read_file(file);
  auto it = read.secrets.find(name);
  // A name that is not in the map returns before any write.
  if (it == read.secrets.end()) return {};
  if (!read.error.empty()) return fail(std::move(read.error));
  read.secrets.erase(it);
  return write_file(file, read.secrets);
}

}  // namespace hostdesk::secrets
