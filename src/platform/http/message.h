#pragma once
// Requests and responses of the HTTP server toolkit.
//
// A handler gets a `Request&` and returns a `Response`. Besides a whole body
// a response can carry:
//   - `stream`: a producer that writes the body piece by piece (files, SSE);
//   - `takeover`: a task that gets the raw connection once the head is
//     written (101 upgrades, tunnels); with `write_head` false the toolkit
//     writes nothing and the task answers itself (the WebSocket handshake).
// A route in BodyMode::stream reads its request body through `req.body()`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/http/headers.h"
#include "platform/http/stream.h"
#include "platform/result.h"

namespace hostdesk::platform::http {

// The facts of an accepted connection, attached to every request.
struct ConnMeta {
  // The client's address. The shared port gives an IPv4-mapped IPv6 address
  // as IPv4; the Jellyfin HTTPS front keeps it as its dual-stack socket
  // accepted it.
  asio::ip::tcp::endpoint peer;
  // True when this server performed a TLS handshake on the connection.
  bool tls = false;
  // When the listener accepted the connection, on the listener's clock; unset
  // when the listener does not say. Limits counted from the accept (the
  // Syncplay Hello over a WebSocket) read it.
  std::optional<MonoTime> accepted_at;
};

// Gives IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) as plain IPv4.
asio::ip::tcp::endpoint canonical_peer(const asio::ip::tcp::endpoint& ep);

// The request body as a stream (routes in BodyMode::stream).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `out.size()` bytes; 0 means the body has ended.
  virtual asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer out) = 0;
  // The declared length, when the request has a Content-Length.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // True once the whole body has been read (at once for bodiless requests).
  virtual bool at_end() const = 0;
};

// The response body as a stream. Pieces go out as they are written (chunked
// unless the response declared its length).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual asio::awaitable<Result<void>> write(std::string_view bytes) = 0;
  // True once the server is stopping; endless producers should end.
  virtual bool stopping() const = 0;

  // True when send_file can give the connection bytes of a file without
  // copying them through this process: a plain TCP connection in HTTP/1.1
  // and a body of declared length. Elsewhere (TLS, HTTP/2, chunked) the
  // producer reads the file and write()s what it read.
  virtual bool sends_files() const { return false; }
  // Sends `length` bytes of the open file `fd` from `offset` as the next
  // part of the body. The count sent is short of `length` only when the
  // file ended or could not be read first (the body goes on from there); a
  // failure is the connection's. Only where sends_files() is true.
  virtual asio::awaitable<Result<std::uint64_t>> send_file(int fd, std::uint64_t offset, std::uint64_t length);
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the request target as received
  std::string path;    // target without the query, not decoded
  std::string query;   // after '?', not decoded; empty when none
  unsigned version = 11;
  Headers headers;
  ConnMeta meta;
  // Path parameters, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // The whole body, for routes in BodyMode::buffered.
  std::string body;
  // The streamed body, for routes in BodyMode::stream (null otherwise).
  BodyReader* body_reader = nullptr;

  // The parameter `name` ("" when the pattern has none).
  std::string_view param(std::string_view name) const;
  BodyReader& body_stream() const { return *body_reader; }
};

// What a takeover task gets: the connection (with any bytes read past the
// request already put back), its facts and the request head.
struct Upgraded {
  StreamPtr stream;
  ConnMeta meta;
  Request request;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // Streamed body; `content_length` when known (else chunked encoding).
  std::function<asio::awaitable<Result<void>>(BodyWriter&)> stream;
  std::optional<std::uint64_t> content_length;

  // Connection takeover after the head (see the top of this file).
  std::function<asio::awaitable<void>(Upgraded)> takeover;
  bool write_head = true;

  // Close the connection after this response.
  bool close = false;
};

// Response helpers.
// Exactly this status and body, no header of its own (no Content-Type).
Response bare(unsigned status, std::string body = {});
// A plain-text body with "text/plain; charset=utf-8".
Response text(unsigned status, std::string body);
// A JSON text with "application/json".
Response json(unsigned status, std::string body);
// 303/302/307 style redirect to `location`, empty body.
Response redirect(unsigned status, std::string location);

// The toolkit's own answers. Their texts are part of the observable
// behaviour; handlers reuse them for the same situations.
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyUnreadablePrefix = "Failed to buffer the request body: ";
// The answer (505) to an HTTP/2 request for a route that takes over the
// connection (WebSocket): upgrades exist only in HTTP/1.1.
inline constexpr std::string_view kUpgradeNeedsHttp1 = "Connection upgrades need HTTP/1.1";
Response not_found();                            // 404, empty body
Response method_not_allowed(std::string allow);  // 405, empty body, Allow header
Response payload_too_large();                    // 413, kBodyTooLarge
Response bad_request(std::string text);          // 400, plain text
// The 400 answer for a failed `read_query`.
Response query_rejection(std::string text);

}  // namespace hostdesk::platform::http
