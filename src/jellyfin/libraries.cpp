/*
 * Wraps the Jellyfin server's library calls and removes libraries that hold no media. The
 * functions in api build a request, send it through JellyfinApi and pass its error on unchanged;
 * the listing is turned into JellyfinLibrary values. remove_empty_libraries joins the two halves:
 * it fetches the list, examines the folders on the blocking pool, then deletes the empty libraries
 * one at a time. Doubt counts against removal, so a folder that cannot be read keeps its library.
 */
#include "jellyfin/libraries.h"

#include <array>
#include <system_error>

#include "platform/utf8.h"
#include "secrets/unicode_space.h"

namespace hostdesk::jellyfin {

namespace fs = std::filesystem;
using platform::json::Json;
using platform::json::OrderedJson;

OrderedJson library_json(const JellyfinLibrary& lib) {
  OrderedJson j = OrderedJson::object();
  j["name"] = lib.name;
  // A missing type or id is written as null, so all four keys are present in every object.
  j["collectionType"] = lib.collection_type ? OrderedJson(*lib.collection_type) : OrderedJson();
  j["locations"] = lib.locations;
  j["itemId"] = lib.item_id ? OrderedJson(*lib.item_id) : OrderedJson();
  return j;
}

namespace api {

namespace {

// Tolerant by design of its checks: a missing or wrongly typed field keeps its default, and an
// element that is no object gives a blank library. Such a library has an empty name, which
// library_is_empty never reports as empty, so it is not removed.
JellyfinLibrary library_of(const Json& e) {
  JellyfinLibrary lib;
  if (!e.is_object()) return lib;
  if (auto it = e.find("Name"); it != e.end() && it->is_string()) lib.name = it->get<std::string>();
  if (auto it = e.find("CollectionType"); it != e.end() && it->is_string())
    lib.collection_type = it->get<std::string>();
  if (auto it = e.find("Locations"); it != e.end() && it->is_array()) {
    for (const auto& l : *it)
      if (l.is_string()) lib.locations.push_back(l.get<std::string>());
  }
  if (auto it = e.find("ItemId"); it != e.end() && it->is_string()) lib.item_id = it->get<std::string>();
  return lib;
}

// For calls where only success matters; the body of the reply is dropped. The request and action
// are taken by value so that they live in the coroutine while it is suspended.
platform::Task<ApiResult<void>> send_only(const JellyfinApi& api, platform::http::ClientRequest req,
                                          std::string action) {
  auto reply = co_await api.send(std::move(req), std::move(action));
  if (!reply) co_return std::unexpected(reply.error());
  co_return ApiResult<void>{};
}

}  // namespace

ApiResult<std::vector<JellyfinLibrary>> parse_virtual_folders(const platform::http::ClientResponse& reply) {
  auto doc = read_json(reply);
  if (!doc) return std::unexpected(doc.error());
  // Only a wrong outer shape is an error. A strange element inside the array does not fail the
  // list.
  if (!doc->is_array()) return api_fail("error decoding response body: expected a JSON array", reply.status);
  std::vector<JellyfinLibrary> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) out.push_back(library_of(e));
  return out;
}

platform::Task<ApiResult<std::vector<JellyfinLibrary>>> virtual_folders(const JellyfinApi& api) {
  auto req = api.request("GET", "/Library/VirtualFolders");
  auto reply = co_await api.send(std::move(req), "libraries");
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_virtual_folders(*reply);
}

platform::Task<ApiResult<void>> add_virtual_folder(const JellyfinApi& api, std::string name,
                                                   std::string collection_type, std::string path) {
  auto req = api.request("POST", "/Library/VirtualFolders");
  req.param("name", std::move(name)).param("refreshLibrary", "true").param("paths", std::move(path));
  // An empty type and "mixed" are handled alike: no type is sent at all.
  if (!collection_type.empty() && collection_type != "mixed") req.param("collectionType", std::move(collection_type));
  req.json(R"({"LibraryOptions":{}})");
  co_return co_await send_only(api, std::move(req), "add library");
}

platform::Task<ApiResult<void>> remove_virtual_folder(const JellyfinApi& api, std::string name) {
  auto req = api.request("DELETE", "/Library/VirtualFolders");
  req.param("name", std::move(name)).param("refreshLibrary", "true");
  co_return co_await send_only(api, std::move(req), "remove library");
}

platform::Task<ApiResult<void>> add_library_path(const JellyfinApi& api, std::string library, std::string path) {
  auto req = api.request("POST", "/Library/VirtualFolders/Paths");
  req.param("refreshLibrary", "true");
  Json body = Json::object();
  body["Name"] = std::move(library);
  // The inner pair becomes an object, so the body reads {"Name": ..., "PathInfo": {"Path": ...}}.
  // Removing a path differs: there the name and the path travel as query parameters.
  body["PathInfo"] = Json{{"Path", std::move(path)}};
  req.json(platform::json::dump(body));
  co_return co_await send_only(api, std::move(req), "add folder");
}

platform::Task<ApiResult<void>> remove_library_path(const JellyfinApi& api, std::string library,
                                                    std::string path) {
  auto req = api.request("DELETE", "/Library/VirtualFolders/Paths");
  req.param("name", std::move(library)).param("path", std::move(path)).param("refreshLibrary", "true");
  co_return co_await send_only(api, std::move(req), "remove folder");
}

platform::Task<ApiResult<void>> refresh_library(const JellyfinApi& api) {
  auto req = api.request("POST", "/Library/Refresh");
  co_return co_await send_only(api, std::move(req), "rescan");
}

}  // namespace api

namespace library {

namespace {

constexpr std::array<std::string_view, 4> kNotMedia = {".DS_Store", "Thumbs.db", "desktop.ini", ".directory"};

// Folds only A to Z, independent of the locale, so "THUMBS.DB" equals "Thumbs.db" while bytes
// outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_clutter(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // A name that is not valid UTF-8 is never clutter, so it counts as content and keeps the
  // library.
  if (!platform::is_valid_utf8(name)) return false;
  for (auto n : kNotMedia)
    if (ascii_iequal(name, n)) return true;
  return false;
}

}  // namespace

// Returns true when the tree holds nothing but folders and clutter files, and false at the first
// other entry or error. The order of the walk does not matter, so a simple stack is enough.
bool walk_media(const fs::path& folder) {
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      // Does not follow links. A link to a folder is therefore not entered, which rules out loops,
      // and it counts as content unless its name is clutter.
      const auto type = it->symlink_status(ec).type();
      if (ec || type == fs::file_type::none || type == fs::file_type::unknown) return false;
      if (type == fs::file_type::directory) {
        pending.push_back(it->path());
      } else if (!is_clutter(it->path())) {
        return false;
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
    // this check a folder read only in part could pass as empty.
    if (ec) return false;
  }
  return true;
}

// Every location must be a readable folder without media. A library with no locations, or only
// blank ones, counts as empty.
bool library_is_empty(const JellyfinLibrary& lib) {
  if (secrets::trim_space(lib.name).empty()) return false;
  for (const auto& raw : lib.locations) {
    const std::string_view loc = secrets::trim_space(raw);
    if (loc.empty()) continue;
    std::error_code ec;
    const auto st = fs::status(fs::path(loc), ec);
    // A location that is missing, such as one on a drive that is not mounted, says nothing about
    // its media, so the library is kept. Unlike the walk below it, status follows a link given as
    // the location itself.
    if (ec || st.type() != fs::file_type::directory) return false;
    if (!walk_media(fs::path(loc))) return false;
  }
  return true;
}

platform::Task<api::ApiResult<std::vector<std::string>>> remove_empty_libraries(const api::JellyfinApi& api) {
  auto listed = co_await api::virtual_folders(api);
  if (!listed) co_return std::unexpected(listed.error());
  // Works on its own copy, because it runs on another thread and the list is needed again below.
  // The flags come back in list order, so empty[i] belongs to library i.
  auto examine = [libs = *listed] {
    std::vector<bool> empty;
    empty.reserve(libs.size());
    for (const auto& l : libs) empty.push_back(library_is_empty(l));
    return empty;
  };
  const std::vector<bool> empty = co_await platform::spawn_blocking(std::move(examine));
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (!empty[i]) continue;
    const auto& lib = (*listed)[i];
    // The server gets the name exactly as it listed it; only the name reported to the caller is
    // trimmed. The first refusal ends the loop, and later libraries are left alone.
    auto gone = co_await api::remove_virtual_folder(api, lib.name);
    if (!gone) co_return std::unexpected(gone.error());
    removed.emplace_back(secrets::trim_space(lib.name));
  }
  co_return removed;
}

}  // namespace library

}  // namespace hostdesk::jellyfin
