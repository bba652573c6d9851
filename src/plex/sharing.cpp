/*
 * Serves two jobs: sharing libraries through the account service and setting the local server's
 * custom connections. For a share, server_sections maps library keys to the account service's
 * section ids, map_section_ids picks from that map and ids_to_json makes an array of them. For
 * connections, read_custom_connections extracts the present value, custom_connections_value merges
 * such a value with the advertised addresses and set_custom_connections writes one back.
 */
#include "plex/sharing.h"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

namespace hostdesk::plex {

namespace json = platform::json;

namespace {

// One leading '+' is dropped because from_chars does not take it. "+42" gives 42; "", "-1", "4x"
// and a number past 64 bits give none.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// Only XML that does not parse is a failure; a document without usable sections gives an empty
// map.
Result<SectionMap> read_server_sections(std::string_view xml, std::string_view host) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return fail(fmt::format("{} sections: {} at offset {}", host, parsed.description(), parsed.offset));
  SectionMap out;
  struct Walker : pugi::xml_tree_walker {
    SectionMap* out;
    // Returning true keeps the walk going, so a Section counts at any depth; one without a numeric
    // id is skipped, and a repeated key keeps its last id.
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || local_name(node.name()) != "Section") return true;
      const auto key = node.attribute("key");
      const auto id = node.attribute("id");
      if (!key || !id) return true;
      if (auto v = parse_id(id.value())) (*out)[key.value()] = *v;
      return true;
    }
  } walker;
  walker.out = &out;
  doc.traverse(walker);
  return out;
}

// Advertised entries come first, in their order. With {"a", "b"} and " b, c,,c" the result is
// "a,b,c": b is already listed, the blank piece is skipped and c is added once.
std::string custom_connections_value(const std::vector<std::string>& advertised, std::string_view previous) {
  std::vector<std::string> list = advertised;
  while (true) {
    const auto comma = previous.find(',');
    const auto piece = trim(previous.substr(0, comma));
    if (!piece.empty() && std::find(list.begin(), list.end(), piece) == list.end()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    previous.remove_prefix(comma + 1);
  }
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// A missing setting and an empty one both give "", so callers cannot tell them apart.
std::string read_custom_connections(const json::Json& doc) {
  if (!doc.is_object()) return {};
  auto mc = doc.find("MediaContainer");
  if (mc == doc.end() || !mc->is_object()) return {};
  auto settings = mc->find("Setting");
  if (settings == mc->end() || !settings->is_array()) return {};
  for (const auto& s : *settings)
    if (api::json_text_field(s, "id") == "customConnections") return api::json_text_field(s, "value");
  return {};
}

namespace share {

// No choice means every section of the map, an empty choice means none. Chosen keys the map lacks
// are skipped, so the result can be shorter than `chosen`.
std::vector<std::uint64_t> map_section_ids(const SectionMap& map, const std::optional<std::vector<std::string>>& chosen) {
  std::vector<std::uint64_t> ids;
  if (!chosen) {
    for (const auto& [key, id] : map) ids.push_back(id);
    return ids;
  }
  for (const auto& key : *chosen)
    if (auto it = map.find(key); it != map.end()) ids.push_back(it->second);
  return ids;
}

json::Json ids_to_json(const std::vector<std::uint64_t>& ids) {
  // Created as an array so that an empty list gives [] and not null.
  json::Json a = json::Json::array();
  for (auto id : ids) a.push_back(id);
  return a;
}

platform::Task<PlexResult<void>> remove_share(const PlexClient& client, std::string share_id) {
  // Never "removed": the request would not have named the share.
  const auto segment = api::path_segment(share_id);
  if (!segment) co_return plex_fail(api::unusable_id_text("Plex share", share_id), Service::account);
  auto sent = co_await tv::send(client, api::request(client, "DELETE", "/api/v2/shared_servers/" + *segment),
                                "Plex share");
  if (!sent && !sent.error().text.ends_with("404 Not Found")) co_return std::unexpected(std::move(sent.error()));
  co_return PlexResult<void>{};
}

}  // namespace share

namespace tv {

platform::Task<PlexResult<SectionMap>> server_sections(const PlexClient& client, std::string machine_id) {
  const auto segment = api::path_segment(machine_id);
  if (!segment) co_return plex_fail(api::unusable_id_text("Plex libraries", machine_id), Service::account);
  auto req = api::request(client, "GET", "/api/servers/" + *segment);
  req.header("Accept", "application/xml");
  auto reply = co_await send(client, std::move(req), "Plex libraries");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto map = read_server_sections(reply->body, client.host);
  // The reply was 2xx but its body could not be read, so this failure carries a success status.
  if (!map) co_return plex_fail(map.error(), Service::account, reply->status);
  co_return std::move(*map);
}

}  // namespace tv

namespace api {

platform::Task<PlexResult<void>> set_custom_connections(const PlexClient& client, std::string key, std::string value) {
  auto req = request(client, "PUT", "/:/prefs");
  req.param(std::move(key), std::move(value));
  auto sent = co_await send_local(client, std::move(req), "Plex settings");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return PlexResult<void>{};
}

}  // namespace api

}  // namespace hostdesk::plex
