/*
 * Builds the toolkit's ready-made answers and holds a few helpers for requests and connections.
 * The answers start from bare(), which sets only status and body, and the others add the one
 * header they need.
 */
#include "platform/http/message.h"

namespace hostdesk::platform::http {

asio::ip::tcp::endpoint canonical_peer(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()), ep.port()};
  }
  return ep;
}

// The default for writers that leave sends_files() false; it fails without touching the file.
asio::awaitable<Result<std::uint64_t>> BodyWriter::send_file(int, std::uint64_t, std::uint64_t) {
  co_return fail("this connection cannot send files");
}

// Names match exactly, including case, and the view lasts only while params is unchanged.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

Response bare(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response text(unsigned status, std::string body) {
  Response r = bare(status, std::move(body));
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response json(unsigned status, std::string body) {
  Response r = bare(status, std::move(body));
  r.headers.add("Content-Type", "application/json");
  return r;
}

Response redirect(unsigned status, std::string location) {
  Response r = bare(status);
  r.headers.add("Location", std::move(location));
  return r;
}

Response not_found() { return bare(404); }

Response method_not_allowed(std::string allow) {
  Response r = bare(405);
  r.headers.add("Allow", std::move(allow));
  return r;
}

Response payload_too_large() { return text(413, std::string(kBodyTooLarge)); }

Response bad_request(std::string body) { return text(400, std::move(body)); }

Response query_rejection(std::string body) { return text(400, std::move(body)); }

}  // namespace hostdesk::platform::http
