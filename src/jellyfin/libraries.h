#pragma once
// Jellyfin's libraries: listing, adding and removing libraries and their
// folders, asking for a rescan, and the clean-up that removes libraries
// whose folders verifiably hold nothing but desktop clutter.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jellyfin/api.h"

namespace hostdesk::jellyfin {

struct JellyfinLibrary {
  std::string name;
  std::optional<std::string> collection_type;
  std::vector<std::string> locations;
  std::optional<std::string> item_id;
  bool operator==(const JellyfinLibrary&) const = default;
};

// {"name","collectionType","locations","itemId"} in that order.
platform::json::OrderedJson library_json(const JellyfinLibrary& lib);

namespace api {

// GET /Library/VirtualFolders ("libraries").
platform::Task<ApiResult<std::vector<JellyfinLibrary>>> virtual_folders(const JellyfinApi& api);
// The reading of that reply (a JSON array; other elements give empty records).
ApiResult<std::vector<JellyfinLibrary>> parse_virtual_folders(const platform::http::ClientResponse& reply);
// POST /Library/VirtualFolders ("add library"); no collectionType pair for
// an empty type or exactly "mixed".
platform::Task<ApiResult<void>> add_virtual_folder(const JellyfinApi& api, std::string name,
                                                   std::string collection_type, std::string path);
// DELETE /Library/VirtualFolders ("remove library").
platform::Task<ApiResult<void>> remove_virtual_folder(const JellyfinApi& api, std::string name);
// POST /Library/VirtualFolders/Paths ("add folder").
platform::Task<ApiResult<void>> add_library_path(const JellyfinApi& api, std::string library, std::string path);
// DELETE /Library/VirtualFolders/Paths ("remove folder").
platform::Task<ApiResult<void>> remove_library_path(const JellyfinApi& api, std::string library,
                                                    std::string path);
// POST /Library/Refresh ("rescan").
platform::Task<ApiResult<void>> refresh_library(const JellyfinApi& api);

}  // namespace api

namespace library {

// True when `folder` and every folder below it hold only the names that
// are no media (".DS_Store", "Thumbs.db", "desktop.ini", ".directory", any
// case). Anything else, and any entry or folder that cannot be read, gives
// false. Walks with a stack of its own (no recursion); blocking.
bool walk_media(const std::filesystem::path& folder);

// Whether the clean-up may remove `lib`: a non-blank name, and either no
// locations or every non-blank location an existing folder that walks
// empty. A location that is missing or cannot be examined keeps the library
// (an unmounted disk must not lose it). Blocking.
bool library_is_empty(const JellyfinLibrary& lib);

// Lists the libraries, examines them on the blocking pool and removes the
// empty ones (the name sent as listed) in list order; the first failed
// removal ends the run. Result the removed libraries' trimmed names.
platform::Task<api::ApiResult<std::vector<std::string>>> remove_empty_libraries(const api::JellyfinApi& api);

}  // namespace library

}  // namespace hostdesk::jellyfin
