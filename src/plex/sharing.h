#pragma once
// The requests and value rules of sharing the local server with room
// members: the account service's numbering of the local libraries, the
// chosen libraries in that numbering, the server preference that
// advertises extra connection addresses, and the removal of a share.
// Identifiers that go into account-service paths are sent percent-encoded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plex/client.h"

namespace hostdesk::plex {

// Local library key -> the account service's section id.
using SectionMap = std::map<std::string, std::uint64_t>;

// The `Section` elements of the server's XML; the host name, " sections: "
// and the parser's text when it does not parse.
Result<SectionMap> read_server_sections(std::string_view xml, std::string_view host);

// The value to write: the advertised addresses, then each trimmed,
// non-empty piece of `previous` not already in the list, joined by ",".
std::string custom_connections_value(const std::vector<std::string>& advertised, std::string_view previous);

// The `customConnections` value of a GET /:/prefs reply ("" when absent).
std::string read_custom_connections(const platform::json::Json& doc);

namespace share {

std::vector<std::uint64_t> map_section_ids(const SectionMap& map, const std::optional<std::vector<std::string>>& chosen);
platform::json::Json ids_to_json(const std::vector<std::uint64_t>& ids);
// DELETE /api/v2/shared_servers/{shareId}; a share the service no longer
// knows (a failure ending with "404 Not Found") counts as removed.
platform::Task<PlexResult<void>> remove_share(const PlexClient& client, std::string share_id);

}  // namespace share

namespace tv {
platform::Task<PlexResult<SectionMap>> server_sections(const PlexClient& client, std::string machine_id);
}  // namespace tv

namespace api {
// PUT /:/prefs with key=value, label "Plex settings".
platform::Task<PlexResult<void>> set_custom_connections(const PlexClient& client, std::string key, std::string value);
}  // namespace api

}  // namespace hostdesk::plex
