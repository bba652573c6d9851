// The reverse proxy: plain HTTP/1.1 to the local service over kept-alive
// connections from the event loop's pool, the request body streamed up, the
// answer streamed back, and upgrades turned into a byte tunnel on a
// connection of their own.

#include "net/proxy.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

#include "logging/log.h"
#include "net/proxy_pool.h"
#include "platform/http/headers.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/timer.h"
#include "platform/spawn.h"

namespace hostdesk::net::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using platform::http::Headers;
using platform::http::iequals;
using platform::http::Request;
using platform::http::Response;
using tcp = asio::ip::tcp;

constexpr std::string_view kLog = "net::proxy";
constexpr std::uint32_t kAnswerHeadLimit = 64 * 1024;
constexpr std::chrono::seconds kConnectLimit{5};
// After one direction of a tunnel ends, the other gets this long to finish.
constexpr std::chrono::seconds kTunnelLinger{10};
constexpr std::size_t kTunnelBuffer = 8192;

constexpr std::array<std::string_view, 9> kHopByHop = {"connection",
                                                       "keep-alive",
                                                       "proxy-authenticate",
                                                       "proxy-authorization",
                                                       "proxy-connection",
                                                       "te",
                                                       "trailer",
                                                       "transfer-encoding",
                                                       "upgrade"};
constexpr std::array<std::string_view, 5> kOwned = {"x-forwarded-for", "x-forwarded-proto",
                                                    "x-forwarded-host", "x-real-ip", "forwarded"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool visible(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> connection_tokens(const Headers& h) {
  std::vector<std::string> out;
  for (auto v : h.get_all("Connection")) {
    if (!visible(v)) continue;
    std::size_t start = 0;
    for (;;) {
      auto comma = v.find(',', start);
      out.push_back(lower(trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start))));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

Response text_answer(unsigned status, std::string text) {
  return platform::http::bare(status, std::move(text));
}

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// One exchange with the upstream. The connection goes back to the pool only
// when `keep` is set and the answer was read to its last byte with nothing
// after it.
struct Link {
  Link(asio::any_io_executor ex, ConnectionPool& p, PoolKey k) : socket(ex), pool(p), key(std::move(k)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;  // one per answer head read
  ConnectionPool& pool;
  PoolKey key;
  bool reused = false;  // came from the pool
  bool keep = false;    // keep-alive on both sides, not an upgrade
};

// Returns the connection to the pool once its answer has been read in full.
void give_back(Link& link, const asio::any_io_executor& ex) {
  if (!link.keep || link.buffer.size() != 0 || !link.socket.is_open()) return;
  link.keep = false;
  link.pool.put(link.key, std::move(link.socket), ex);
}

// Methods whose request may be sent twice without changing the outcome.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

// A buffer for a body copy: no larger than the body when its size is known,
// and left uninitialised (it is written before it is read).
struct CopyBuffer {
  explicit CopyBuffer(std::size_t n)
      : size(std::max<std::size_t>(n, 1)), data(std::make_unique_for_overwrite<char[]>(size)) {}
  std::size_t size;
  std::unique_ptr<char[]> data;
};

bool strip_header(std::string_view name, const std::vector<std::string>& tokens, bool keep_upgrade) {
  const std::string n = lower(name);
  if (keep_upgrade && (n == "upgrade" || n == "connection")) return false;
  for (auto h : kHopByHop)
    if (n == h) return true;
  for (const auto& t : tokens)
    if (n == t) return true;
  return false;
}

asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Streams the request body up: as received with a declared length, chunked
// otherwise. False when either side fails.
asio::awaitable<bool> send_body(platform::http::BodyReader& body, tcp::socket& s, bool chunked) {
  const auto length = body.content_length();
  CopyBuffer copy(length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kProxyBuffer))
                         : kProxyBuffer);
  char* buf = copy.data.get();
  for (;;) {
    auto got = co_await body.read(asio::buffer(buf, copy.size));
    if (!got) co_return false;
    if (*got == 0) break;
    if (chunked) {
      const std::string size = fmt::format("{:x}\r\n", *got);
      std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(buf, *got),
                                              asio::buffer("\r\n", 2)};
      boost::system::error_code ec;
      co_await asio::async_write(s, parts, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    } else if (!co_await write_all(s, std::string_view(buf, *got))) {
      co_return false;
    }
  }
  if (chunked) co_return co_await write_all(s, "0\r\n\r\n");
  co_return true;
}

// Copies one direction of a tunnel until its source ends or fails, then
// ends the destination's sending side.
asio::awaitable<void> pump_to_upstream(platform::http::ByteStream& from, tcp::socket& to) {
  std::array<char, kTunnelBuffer> buf;
  for (;;) {
    auto got = co_await from.read_some(asio::buffer(buf));
    if (!got || *got == 0) break;
    if (!co_await write_all(to, std::string_view(buf.data(), *got))) break;
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> pump_to_client(tcp::socket& from, platform::http::ByteStream& to) {
  std::array<char, kTunnelBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (!co_await to.write_all(asio::buffer(buf.data(), n))) break;
  }
  to.shutdown_send();
}

// The tunnel after a 101: both directions at once. Once one of them ends,
// the other gets kTunnelLinger to finish; then both connections close, so a
// client that went away never leaves the upstream connection open.
asio::awaitable<void> tunnel(std::shared_ptr<Link> link, platform::http::StreamPtr client) {
  using namespace hostdesk::platform::awaitable_operators;
  // Bytes the parser read past the upstream's 101 belong to the client.
  if (link->buffer.size() > 0) {
    auto data = link->buffer.data();
    if (!co_await client->write_all(asio::const_buffer(data.data(), data.size()))) {
      client->close();
      co_return;
    }
    link->buffer.consume(link->buffer.size());
  }
  const platform::Clock& clock = link->pool.clock();
  platform::Notify both_done;
  int running = 2;
  auto close_both = [&] {
    boost::system::error_code ec;
    link->socket.close(ec);
    client->close();
  };
  auto one_done = [&]() -> asio::awaitable<void> {
    if (--running == 0) {
      both_done.notify();
      co_return;
    }
    auto r = co_await (both_done.wait() || platform::sleep_for(clock, kTunnelLinger));
    if (r.index() == 1) close_both();
  };
  auto up = [&]() -> asio::awaitable<void> {
    co_await pump_to_upstream(*client, link->socket);
    co_await one_done();
  };
  auto down = [&]() -> asio::awaitable<void> {
    co_await pump_to_client(link->socket, *client);
    co_await one_done();
  };
  co_await (up() && down());
  close_both();
}

}  // namespace

void set_forwarding_headers(Headers& headers, const asio::ip::address& client, bool tls,
                            std::optional<std::string_view> host) {
  for (auto name : kOwned) headers.remove(name);
  headers.add("x-forwarded-for", client.to_string());
  headers.add("x-forwarded-proto", tls ? "https" : "http");
  if (host) headers.add("x-forwarded-host", std::string(*host));
}

namespace {

// Connects a fresh socket within kConnectLimit; the error text on failure.
asio::awaitable<std::optional<std::string>> connect(tcp::socket& socket, std::uint16_t port) {
  using namespace hostdesk::platform::awaitable_operators;
  boost::system::error_code ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, kConnectLimit);
  // Opened here rather than by the connect, to mark it close-on-exec.
  socket.open(tcp::v4(), ec);
  if (ec) co_return ec.message();
  platform::set_close_on_exec(socket.native_handle());
  auto connect = socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      asio::redirect_error(asio::use_awaitable, ec));
  auto outcome = co_await (std::move(connect) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return "connect timed out";
  if (ec) co_return ec.message();
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

// (Constructors rather than an aggregate: g++ 12 mishandles aggregate
// temporaries in coroutines.)
struct Exchange {
  Exchange() = default;
  Exchange(std::string e, bool none) : error(std::move(e)), nothing_back(none) {}
  std::string error;          // empty: an answer head was read
  bool nothing_back = false;  // failed before a single byte of an answer arrived
};

// Sends the request (head, then the body when there is one) and reads the
// final answer head. Interim answers (100 Continue, 103 Early Hints) are
// skipped: only the final one goes to the client, and leaving them unread
// would put them in front of the next exchange on a kept connection.
asio::awaitable<Exchange> exchange(Link& link, std::string_view head, platform::http::BodyReader* body,
                                   bool chunked, bool head_request) {
  if (!co_await write_all(link.socket, head)) co_return Exchange{"connection reset", true};
  if (body && !co_await send_body(*body, link.socket, chunked))
    co_return Exchange{"request body failed", false};
  bool interim_seen = false;
  for (;;) {
    auto& parser = link.parser.emplace();
    parser.header_limit(kAnswerHeadLimit);
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    boost::system::error_code ec;
    co_await bhttp::async_read_header(link.socket, link.buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const bool none = !interim_seen && !parser.got_some() && link.buffer.size() == 0;
      co_return Exchange{ec.message(), none};
    }
    const unsigned status = parser.get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return Exchange{};
    interim_seen = true;
  }
}

// Requests whose meaning a proxy cannot pass on faithfully. Two Host lines
// (RFC 9112 3.2): which one the client meant is unknown, so 400. A transfer
// coding other than one "chunked" (6.1): the server reads the chunks, but
// a coding before them (gzip) would reach the upstream undecoded and
// unlabelled, and without "chunked" last the body's end is unknown, so
// 501. Both close the connection: what follows may be the body, not a
// request.
std::optional<Response> refused(const Headers& headers) {
  if (headers.get_all("Host").size() > 1) {
    Response r = text_answer(400, "more than one Host header");
    r.close = true;
    return r;
  }
  std::size_t codings = 0;
  bool chunked_only = true;
  for (auto v : headers.get_all("Transfer-Encoding")) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      const auto piece = trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      if (!piece.empty()) {
        ++codings;
        chunked_only = chunked_only && iequals(piece, "chunked");
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (codings > 1 || !chunked_only) {
    Response r = text_answer(501, "transfer coding not supported");
    r.close = true;
    return r;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Response> forward(const Upstream& upstream, Request& req, asio::ip::address client,
                                  bool tls) {
  if (auto no = refused(req.headers)) co_return std::move(*no);
  const auto port = upstream.port ? upstream.port() : std::nullopt;
  if (!port) co_return text_answer(404, "Not found");

  std::string target = req.target;
  if (target.empty() || target.front() != '/') {
    // An absolute form keeps only its path and query.
    auto scheme = target.find("://");
    auto slash = scheme == std::string::npos ? target.find('/') : target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
    if (target.empty()) target = "/";
  }

  const auto tokens = connection_tokens(req.headers);
  // The client's Connection (close included) is about its own connection:
  // the one to the upstream goes back to the pool after a complete answer.
  bool upgrade = false;
  for (const auto& t : tokens)
    if (t == "upgrade") upgrade = req.headers.has("Upgrade");

  Headers out;
  std::optional<std::string> host;
  for (const auto& [name, value] : req.headers.fields()) {
    if (strip_header(name, tokens, upgrade)) continue;
    if (iequals(name, "Host")) {
      if (!host) host = value;
      continue;
    }
    if (iequals(name, "Content-Length")) continue;  // framing is set below
    out.add(name, value);
  }
  set_forwarding_headers(out, client, tls, host);

  auto body = req.body_reader;
  const bool has_body = !upgrade && body && !body->at_end();
  const auto length = body ? body->content_length() : std::nullopt;
  const bool chunked = has_body && !length;

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", req.method, target, *port);
  for (const auto& [name, value] : out.fields())
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
  if (length && !upgrade && (*length > 0 || req.method == "POST" || req.method == "PUT"))
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length);
  else if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  auto ex = co_await asio::this_coro::executor;
  auto& pool = pool_for(ex);
  const PoolKey key{asio::ip::address_v4::loopback(), *port, false};
  auto unreachable = [&](const std::string& error) {
    log::debug(kLog, "proxy: upstream unreachable", {{"error", error}, {"server", upstream.name}});
    return text_answer(502, upstream.name + " is not reachable");
  };

  // A kept connection can be closed by the upstream just as it is reused.
  // Only a request that can be sent again unchanged is: no body (nothing of
  // the client's has been consumed) and a method that tolerates a repeat.
  // Any other request gets the 502 instead of a silent second delivery.
  const bool may_resend = !has_body && idempotent(req.method);
  std::shared_ptr<Link> link;
  for (int attempt = 0;; ++attempt) {
    link = std::make_shared<Link>(ex, pool, key);
    if (attempt == 0 && !upgrade) {
      if (auto idle = pool.take(key)) {
        link->socket = std::move(*idle);
        link->reused = true;
      }
    }
    if (!link->reused) {
      if (auto error = co_await connect(link->socket, *port)) co_return unreachable(*error);
    }
    auto outcome = co_await exchange(*link, head, has_body ? body : nullptr, chunked, req.method == "HEAD");
    if (outcome.error.empty()) break;
    if (attempt == 0 && link->reused && outcome.nothing_back && may_resend) {
      log::debug(kLog, "proxy: kept connection was closed, sending again on a new one",
                 {{"error", outcome.error}, {"server", upstream.name}});
      continue;
    }
    co_return unreachable(outcome.error);
  }

  auto& parser = *link->parser;
  auto& answer = parser.get();
  const unsigned status = answer.result_int();
  Headers answer_headers;
  for (const auto& f : answer) answer_headers.add(std::string(f.name_string()), std::string(f.value()));
  const auto answer_tokens = connection_tokens(answer_headers);
  Response res;
  res.status = status;
  for (const auto& [name, value] : answer_headers.fields())
    if (!strip_header(name, answer_tokens, status == 101)) res.headers.add(name, value);

  if (status == 101) {
    if (!upgrade) co_return text_answer(502, "unexpected upgrade");
    res.takeover = [link](platform::http::Upgraded up) -> asio::awaitable<void> {
      co_await tunnel(link, std::move(up.stream));
    };
    co_return res;
  }
  link->keep = !upgrade && parser.keep_alive();
  if (parser.is_done()) {  // HEAD, 204, 304, empty bodies
    give_back(*link, ex);
    co_return res;
  }

  if (auto len = parser.content_length()) {
    // A small answer that came whole with its head leaves in one write with
    // the head, and its connection goes back to the pool at once.
    if (link->buffer.size() == *len) {
      const auto data = link->buffer.data();
      res.body.assign(static_cast<const char*>(data.data()), data.size());
      link->buffer.consume(data.size());
      give_back(*link, ex);
      co_return res;
    }
    // A declared length: the bytes are copied straight off the socket,
    // without the parser in between.
    res.content_length = *len;
    res.stream = [link, total = *len](platform::http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      std::uint64_t left = total;
      if (link->buffer.size() > 0) {
        auto data = link->buffer.data();
        // Bytes past the body: the upstream is out of step, never reuse.
        if (data.size() > left) link->keep = false;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left));
        auto wr = co_await w.write(std::string_view(static_cast<const char*>(data.data()), take));
        if (!wr) co_return wr;
        left -= take;
        link->buffer.consume(link->buffer.size());
      }
      if (left > 0) {
        CopyBuffer buf(static_cast<std::size_t>(std::min<std::uint64_t>(kProxyBuffer, left)));
        while (left > 0) {
          boost::system::error_code rec;
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size, left));
          const std::size_t n = co_await link->socket.async_read_some(
              asio::buffer(buf.data.get(), want), asio::redirect_error(asio::use_awaitable, rec));
          if (rec) co_return std::unexpected("upstream body: " + rec.message());
          left -= n;
          auto wr = co_await w.write(std::string_view(buf.data.get(), n));
          if (!wr) co_return wr;
        }
      }
      give_back(*link, co_await asio::this_coro::executor);
      co_return Result<void>{};
    };
    co_return res;
  }
  res.stream = [link](platform::http::BodyWriter& w) -> asio::awaitable<Result<void>> {
    CopyBuffer buf(kProxyBuffer);
    auto& parser = *link->parser;
    while (!parser.is_done()) {
      parser.get().body().data = buf.data.get();
      parser.get().body().size = buf.size;
      boost::system::error_code rec;
      co_await bhttp::async_read_some(link->socket, link->buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, rec));
      if (rec == bhttp::error::need_buffer) rec = {};
      if (rec) co_return std::unexpected("upstream body: " + rec.message());
      const std::size_t n = buf.size - parser.get().body().size;
      if (n > 0) {
        auto wr = co_await w.write(std::string_view(buf.data.get(), n));
        if (!wr) co_return wr;
      }
    }
    give_back(*link, co_await asio::this_coro::executor);
    co_return Result<void>{};
  };
  co_return res;
}

}  // namespace hostdesk::net::proxy
