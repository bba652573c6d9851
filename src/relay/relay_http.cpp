/*
 * Turns a request into what the relay's routes act on: who is calling, which bytes are wanted and
 * which media type to name. admit is the gate: it parses the query, requires the relay to be on,
 * then passes the token found by session_token to find_caller, which searches the server's clients
 * under the server's lock. Each failing step has its own reply: 400, 404 or 401. resolve_range and
 * content_type depend only on their arguments and share no state.
 */
#include "relay/relay_http.h"

#include <charconv>

#include "platform/http/url.h"
#include "relay/relay_state.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::relay::http {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// An unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view v) {
  // Only one sign is dropped, so "+" and "++5" are both refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  // The text is all digits here, so what can still fail is a value above 64 bits.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// Bearer header first, then the session header, then the query. An unusable header falls through
// to the next, but "Bearer " with nothing after it gives an empty token, which find_caller
// refuses.
std::optional<std::string> session_token(const platform::http::Headers& headers,
                                         const std::optional<std::string>& query_t) {
  if (auto auth = headers.get("authorization");
      auth && visible_ascii(*auth) && auth->size() >= 7 && auth->starts_with("Bearer "))
    return std::string(trim(auth->substr(7)));
  if (auto s = headers.get("x-corvanith-session"); s && visible_ascii(*s)) return std::string(trim(*s));
  return query_t;
}

std::optional<Caller> find_caller(const std::weak_ptr<syncplay::RoomServer>& weak,
                                  const std::optional<std::string>& token) {
  if (!token || token->empty()) return std::nullopt;
  std::shared_ptr<syncplay::RoomServer> server = weak.lock();
  if (!server) return std::nullopt;
  auto lock = server->lock();
  for (const auto& [id, client] : server->clients())
    if (client.session && client.session->token == *token) return Caller{id, client.room};
  return std::nullopt;
}

std::expected<Admitted, platform::http::Response> admit(const RelayState* relay,
                                                        const std::weak_ptr<syncplay::RoomServer>& server,
                                                        const platform::http::Request& req) {
  namespace ph = platform::http;
  auto query = ph::read_query(req.query, {{"t"}, {"mode"}});
  if (!query) return std::unexpected(ph::bare(400, query.error()));
  // Checked before the token, so a relay that is off answers the same to everyone.
  if (!relay || !relay->enabled()) return std::unexpected(ph::bare(404, std::string(kRelayOff)));
  std::optional<std::string> t;
  if (auto it = query->find("t"); it != query->end()) t = it->second;
  auto caller = find_caller(server, session_token(req.headers, t));
  if (!caller) return std::unexpected(ph::bare(401, std::string(kUnknownToken)));
  return Admitted{std::move(*caller), std::move(*query)};
}

// A header that does not start with "bytes=" is ignored and gives the whole file; after that
// prefix, anything malformed, and any list of ranges, is refused.
ByteRange resolve_range(std::optional<std::string_view> header, std::uint64_t size) {
  // For an empty file `end` is 0 as well, so callers must go by the length.
  const ByteRange whole{ByteRange::whole, 0, size == 0 ? 0 : size - 1, size};
  const ByteRange refused{ByteRange::unsatisfiable, 0, 0, 0};
  if (!header || !visible_ascii(*header)) return whole;
  std::string_view v = trim(*header);
  if (v.size() < 6 || !v.starts_with("bytes=")) return whole;
  std::string_view set = v.substr(6);
  if (set.find(',') != std::string_view::npos) return refused;
  if (size == 0) return refused;
  std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return refused;
  std::string_view first = trim(set.substr(0, dash));
  std::string_view last = trim(set.substr(dash + 1));
  std::uint64_t start = 0;
  std::uint64_t end = size - 1;
  // Suffix form: "bytes=-500" of 2000 bytes gives 1500 to 1999. A suffix longer than the file
  // starts at 0.
  if (first.empty()) {
    if (last.empty()) return refused;
    auto n = parse_u64(last);
    if (!n || *n == 0) return refused;
    start = *n > size ? 0 : size - *n;
  } else {
    auto f = parse_u64(first);
    if (!f) return refused;
    if (!last.empty()) {
      auto l = parse_u64(last);
      if (!l) return refused;
      // An end past the file is cut: "bytes=1500-9999" of 2000 bytes gives 1500 to 1999, length
      // 500.
      end = std::min(*l, size - 1);
    }
    start = *f;
  }
  if (start > end || start >= size) return refused;
  return ByteRange{ByteRange::partial, start, end, end - start + 1};
}

std::string_view content_type(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A name without a dot is itself taken as the extension, so "mp4" gives video/mp4.
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "mov") return "video/quicktime";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "webm") return "video/webm";
  if (ext == "m2ts" || ext == "ts") return "video/mp2t";
  if (ext == "flac") return "audio/flac";
  return "application/octet-stream";
}

}  // namespace hostdesk::relay::http
