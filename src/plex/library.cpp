/*
 * Reads the local server's library listing into PlexLibrary values and writes a library's folder
 * list back. Finding one library runs a fresh listing, so it sees what the server holds at that
 * moment, and the update repeats the agent, scanner and language of the library it is given.
 * Nothing is kept between calls.
 */
#include "plex/library.h"

namespace hostdesk::plex {

namespace json = platform::json;

// A document of another shape gives an empty list, not an error, so find_section then answers
// kLibraryGone.
std::vector<PlexLibrary> read_sections(const json::Json& doc) {
  std::vector<PlexLibrary> out;
  if (!doc.is_object()) return out;
  auto mc = doc.find("MediaContainer");
  if (mc == doc.end() || !mc->is_object()) return out;
  auto dirs = mc->find("Directory");
  if (dirs == mc->end() || !dirs->is_array()) return out;
  for (const auto& d : *dirs) {
    PlexLibrary lib;
    lib.key = api::json_text_field(d, "key");
    lib.title = api::json_peer_text(d, "title");
    lib.type = api::json_peer_text(d, "type");
    if (d.is_object())
      if (auto locs = d.find("Location"); locs != d.end() && locs->is_array())
        for (const auto& l : *locs) {
          auto p = l.is_object() ? l.find("path") : l.end();
          // A location without a text path still adds an empty string, so `locations` keeps one
          // entry per array element.
          lib.locations.push_back(l.is_object() && p != l.end() && p->is_string() ? p->get<std::string>()
                                                                                   : std::string());
        }
    // Taken uncut, unlike title and type, because update_section_locations sends these three back
    // to the server.
    lib.agent = api::json_text_field(d, "agent");
    lib.scanner = api::json_text_field(d, "scanner");
    lib.language = api::json_text_field(d, "language");
    // A key that cannot name its library in a path counts as none.
    if (api::usable_id(lib.key)) out.push_back(std::move(lib));
  }
  return out;
}

// Drops every equal entry, not just the first: {"/a", "/b", "/a"} without "/a" gives {"/b"}. The
// comparison is exact text, so "/a/" would stay.
std::vector<std::string> first_path_except(const std::vector<std::string>& folders, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& f : folders)
    if (f != path) out.push_back(f);
  return out;
}

namespace api {

platform::Task<PlexResult<std::vector<PlexLibrary>>> list_sections(const PlexClient& client) {
  auto doc = co_await get_json(client, request(client, "GET", "/library/sections"), "libraries");
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_sections(*doc);
}

platform::Task<PlexResult<PlexLibrary>> find_section(const PlexClient& client, std::string key) {
  auto all = co_await list_sections(client);
  if (!all) co_return std::unexpected(std::move(all.error()));
  for (auto& l : *all)
    if (l.key == key) co_return std::move(l);
  co_return plex_fail(std::string(kLibraryGone));
}

// The list is sent whole, one `location` parameter per folder, so a caller adding a folder passes
// the existing ones too.
platform::Task<PlexResult<void>> update_section_locations(const PlexClient& client, const PlexLibrary& library,
                                                          std::vector<std::string> folders) {
  const auto segment = path_segment(library.key);
  if (!segment) co_return plex_fail(unusable_id_text("update library folders", library.key));
  auto req = request(client, "PUT", "/library/sections/" + *segment);
  if (!library.agent.empty()) req.param("agent", library.agent);
  if (!library.scanner.empty()) req.param("scanner", library.scanner);
  if (!library.language.empty()) req.param("language", library.language);
  for (auto& f : folders) req.param("location", std::move(f));
  auto sent = co_await send_local(client, std::move(req), "update library folders");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return PlexResult<void>{};
}

}  // namespace api

}  // namespace hostdesk::plex
