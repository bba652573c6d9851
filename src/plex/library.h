#pragma once
// The local server's libraries: listing them, finding one by its key and
// replacing a library's folders. Every call runs on a client the local
// gatekeeper handed out.

#include <string>
#include <string_view>
#include <vector>

#include "plex/client.h"

namespace hostdesk::plex {

inline constexpr std::string_view kLibraryGone = "That library no longer exists";

struct PlexLibrary {
  std::string key;
  std::string title;
  std::string type;
  std::vector<std::string> locations;
  std::string agent;
  std::string scanner;
  std::string language;
  bool operator==(const PlexLibrary&) const = default;
};

// The libraries of a /library/sections reply, entries without a key left out.
std::vector<PlexLibrary> read_sections(const platform::json::Json& doc);

// The folders of `folders` that differ from `path`, in order.
std::vector<std::string> first_path_except(const std::vector<std::string>& folders, std::string_view path);

namespace api {

platform::Task<PlexResult<std::vector<PlexLibrary>>> list_sections(const PlexClient& client);
// The first library whose key equals `key`, or "That library no longer exists".
platform::Task<PlexResult<PlexLibrary>> find_section(const PlexClient& client, std::string key);
// The library's folders become exactly `folders`.
platform::Task<PlexResult<void>> update_section_locations(const PlexClient& client, const PlexLibrary& library,
                                                          std::vector<std::string> folders);

}  // namespace api

}  // namespace hostdesk::plex
