// The HTTP/1.1 loop of one connection: Beast parses request heads and
// bodies; responses are framed here (a head string and one gathered write).

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <tuple>

#include "logging/log.h"
#include "platform/http/h2_connection.h"
#include "platform/http/h2_session.h"
#include "platform/http/server.h"

namespace hostdesk::platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// A request's parser (its header fields, method and target) takes memory
// from the connection's arena, emptied between requests: a request head
// costs no allocation while it fits kHeadArena.
using Parser = bhttp::request_parser<bhttp::buffer_body, std::pmr::polymorphic_allocator<char>>;
constexpr std::size_t kHeadArena = 4096;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLogTarget = "platform::http";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadHeaderValue = "failed to parse header value";

bool valid_header_text(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool no_body_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// After a close with request bytes still coming, read (and drop) them for a
// short while: closing with unread data makes the kernel send a reset, and
// the client may lose the answer (a 413 to an upload, say).
constexpr auto kLingerTime = std::chrono::seconds(1);
// The byte bound covers a body refused by its Content-Length before any of
// it was read (a few MiB over a route's limit); the time bound stays.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

asio::awaitable<void> linger(const StreamPtr& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  timer.async_wait([s = stream](ErrorCode ec) {
    if (!ec) s->close();  // closing is what ends the linger anyway
  });
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

class SessionBody final : public BodyReader {
  static constexpr std::size_t kBodyReadRoom = 64 * 1024;

 public:
  SessionBody(ByteStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer out) override {
    if (parser_.is_done() || out.size() == 0) co_return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
      (void)n;
      if (ec) co_return fail(io_error_text(ec));
    }
    // Beast sizes each socket read by the free room in the read buffer, which
    // after a small head is a few hundred bytes; give a streamed body room for
    // full-sized reads.
    if (buffer_.capacity() < kBodyReadRoom) buffer_.reserve(kBodyReadRoom);
    while (true) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = out.size() - parser_.get().body().size;
      if (ec) {
        failed_ = true;
        co_return fail(ec == bhttp::error::partial_message ? "early eof" : io_error_text(ec));
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  std::optional<std::uint64_t> content_length() const override {
    auto len = parser_.content_length();
    if (!len) return std::nullopt;
    return *len;
  }

  bool at_end() const override { return parser_.is_done(); }

  // True when the client may still be holding its body back for a 100.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_ && !parser_.is_done(); }
  bool failed() const { return failed_; }

 private:
  ByteStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

class SessionWriter final : public BodyWriter {
 public:
  SessionWriter(ByteStream& stream, const Server& server, bool chunked, std::optional<std::uint64_t> length)
      : stream_(stream), server_(server), chunked_(chunked), length_(length) {}

  asio::awaitable<Result<void>> write(std::string_view bytes) override {
    if (bytes.empty()) co_return Result<void>{};
    if (length_ && written_ + bytes.size() > *length_) co_return fail("body longer than its declared length");
    written_ += bytes.size();
    ErrorCode ec;
    if (chunked_) {
      const std::string size_line = fmt::format("{:x}\r\n", bytes.size());
      const std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(bytes),
                                                    asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, parts, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(bytes), use_tuple);
    }
    if (ec) co_return fail(io_error_text(ec));
    co_return Result<void>{};
  }

  bool stopping() const override { return server_.stopping(); }

  bool sends_files() const override { return length_ && !chunked_ && stream_.sends_files(); }

  asio::awaitable<Result<std::uint64_t>> send_file(int fd, std::uint64_t offset,
                                                   std::uint64_t length) override {
    if (!sends_files()) co_return fail("this connection cannot send files");
    if (length == 0) co_return std::uint64_t{0};
    if (written_ + length > *length_) co_return fail("body longer than its declared length");
    auto sent = co_await stream_.send_file(fd, offset, length);
    if (sent) written_ += *sent;
    co_return sent;
  }

  asio::awaitable<bool> finish() {
    if (length_) co_return written_ == *length_;
    if (!chunked_) co_return true;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer("0\r\n\r\n", 5), use_tuple);
    (void)n;
    co_return !ec;
  }

 private:
  ByteStream& stream_;
  const Server& server_;
  bool chunked_;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
};

// The time limit on request heads. One timer wait per connection and time-out
// period instead of one per request: each head read only sets `deadline`, and
// the timer, when it fires, either closes the stream or waits again. The
// timer and the session share the connection's executor.
struct HeadWatch : std::enable_shared_from_this<HeadWatch> {
  HeadWatch(asio::any_io_executor ex, StreamPtr s, std::chrono::milliseconds period)
      : timer(ex), stream(std::move(s)), period(period) {}

  void arm() {
    timer.expires_at(reading ? deadline : std::chrono::steady_clock::now() + period);
    timer.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec || self->stopped) return;
      if (self->reading && std::chrono::steady_clock::now() >= self->deadline) {
        self->stream->close();
        return;
      }
      self->arm();
    });
  }
  void stop() {
    stopped = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  StreamPtr stream;
  std::chrono::milliseconds period;
  std::chrono::steady_clock::time_point deadline{};
  bool reading = false;
  bool stopped = false;
};

// Fills the connection's request object from the parsed head. The object is
// reused from request to request, so its strings and field list keep their
// room: a keep-alive client's next head usually fits without an allocation.
void fill_request(Request& req, Parser& parser, const ConnMeta& meta) {
  const auto& h = parser.get();
  req.method.assign(h.method_string());
  req.target.assign(h.target());
  const std::string_view target = req.target;
  const auto q = target.find('?');
  req.path.assign(target.substr(0, q));
  if (q != std::string_view::npos)
    req.query.assign(target.substr(q + 1));
  else
    req.query.clear();
  req.version = h.version();
  req.meta = meta;
  req.headers.clear();
  req.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.params.clear();
  req.body.clear();
  req.body_reader = nullptr;
}

// Writes a fixed answer of the toolkit itself and asks for the close.
asio::awaitable<void> write_simple(ByteStream& stream, unsigned status, std::string_view body) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", status, bhttp::obsolete_reason(bhttp::int_to_status(status)));
  if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  co_await asio::async_write(stream, asio::buffer(out), use_tuple);
}

// Gives the connection to the response's takeover, bytes read past the
// request included. (The argument is built as a named object first: g++ 12
// destroys a braced temporary passed to a coroutine twice.)
asio::awaitable<void> hand_over(Response& res, const StreamPtr& stream, beast::flat_buffer& buffer,
                                const ConnMeta& meta, Request req) {
  stream->unread({static_cast<const char*>(buffer.data().data()), buffer.size()});
  Upgraded up;
  up.stream = stream;
  up.meta = meta;
  up.request = std::move(req);
  co_await res.takeover(std::move(up));
}

// Reads the first bytes into the session's buffer until they are, or cannot
// be, the HTTP/2 preface. HTTP/1.1 then parses them from there, so telling the
// two apart costs no extra read or copy.
asio::awaitable<PrefaceMatch> sniff_preface(ByteStream& stream, beast::flat_buffer& buffer) {
  constexpr std::size_t kFirstRead = 4096;
  auto seen = [&] {
    return match_h2_preface({static_cast<const char*>(buffer.data().data()), buffer.size()});
  };
  PrefaceMatch m = seen();
  while (m == PrefaceMatch::partial) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), use_tuple);
    if (ec) break;  // the HTTP/1.1 loop meets the same end
    buffer.commit(n);
    m = seen();
  }
  co_return m;
}

}  // namespace

asio::awaitable<void> Server::run_session(std::shared_ptr<Conn> conn, ConnMeta meta) {
  ByteStream& stream = *conn->stream;
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  auto watch = std::make_shared<HeadWatch>(ex, conn->stream, options_.head_timeout);
  watch->arm();
  std::array<std::byte, kHeadArena> arena_space;
  std::pmr::monotonic_buffer_resource arena(arena_space.data(), arena_space.size(),
                                            std::pmr::new_delete_resource());
  std::optional<Parser> parser_slot;  // the parser of the latest request
  Request req;                        // the latest request, its room kept
  std::string head;                   // each response's head, its room kept
  head.reserve(256);

  if (options_.http2) {
    watch->reading = true;
    watch->deadline = std::chrono::steady_clock::now() + options_.head_timeout;
    const PrefaceMatch first = co_await sniff_preface(stream, buffer);
    watch->reading = false;
    if (first == PrefaceMatch::full) {
      watch->stop();
      stream.unread({static_cast<const char*>(buffer.data().data()), buffer.size()});
      H2Hooks hooks;
      hooks.stopping = [this] { return stopping(); };
      hooks.on_graceful = [conn](std::function<void()> f) { conn->graceful = std::move(f); };
      hooks.idle_timeout = options_.head_timeout;
      co_await serve_h2(conn->stream, meta, *router_, std::move(hooks));
      co_return;
    }
  }

  while (true) {
    conn->idle = true;
    if (stopping()) break;
    parser_slot.reset();
    arena.release();
    Parser& parser = parser_slot.emplace(std::piecewise_construct, std::make_tuple(),
                                         std::make_tuple(std::pmr::polymorphic_allocator<char>(&arena)));
    parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser.body_limit(boost::none);  // limits are the routes' business

    watch->reading = true;
    watch->deadline = std::chrono::steady_clock::now() + options_.head_timeout;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)n;
    watch->reading = false;
    conn->idle = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_simple(stream, 431, "");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_simple(stream, 400, "");
      }
      break;
    }

    fill_request(req, parser, meta);
    const bool is_head = req.method == "HEAD";
    const bool expect_continue = req.headers.has_token("Expect", "100-continue");
    SessionBody body(stream, buffer, parser, expect_continue);
    req.body_reader = &body;

    Response res = co_await router_->handle(req);
    req.body_reader = nullptr;

    // Head of the answer.
    bool valid = true;
    for (const auto& [k, v] : res.headers.fields())
      valid = valid && valid_header_text(k) && valid_header_text(v);
    if (!valid) {
      log::warn(kLogTarget, "response header not usable", {{"path", req.path}});
      res = text(500, std::string(kBadHeaderValue));
    }
    if (res.takeover && !res.write_head) {
      watch->stop();
      co_await hand_over(res, conn->stream, buffer, meta, std::move(req));
      co_return;
    }
    bool close = res.close || !parser.keep_alive() || stopping();
    const bool upgrade = static_cast<bool>(res.takeover);
    bool chunked = false;
    std::optional<std::uint64_t> stream_length = res.content_length;
    if (res.stream && !stream_length) {
      if (auto cl = res.headers.get("Content-Length")) {
        std::uint64_t v = 0;
        auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
        if (e == std::errc{} && p == cl->data() + cl->size()) stream_length = v;
      }
    }
    head.clear();
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", res.status,
                   bhttp::obsolete_reason(bhttp::int_to_status(res.status)));
    // The answer to a HEAD without a body keeps the handler's length fields;
    // any other answer gets the length of what is sent, in the place of the
    // handler's first Content-Length field, or after the other fields.
    const bool keep_length_header = is_head && !res.stream && res.body.empty();
    std::optional<std::uint64_t> length_field;
    if (!upgrade && !no_body_status(res.status)) {
      if (res.stream) {
        if (stream_length) {
          length_field = stream_length;
        } else if (req.version >= 11) {
          chunked = true;
        } else {
          close = true;  // an HTTP/1.0 client reads to the end of the connection
        }
      } else if (!keep_length_header) {
        length_field = res.body.size();
      }
    }
    bool length_written = false;
    bool handler_length = false;
    for (const auto& [k, v] : res.headers.fields()) {
      if (iequals(k, "Content-Length")) {
        handler_length = true;
        if (!keep_length_header) {
          if (length_field && !length_written)
            fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length_field);
          length_written = true;
          continue;
        }
      } else if (iequals(k, "Transfer-Encoding")) {
        continue;
      }
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (length_field && !length_written) {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *length_field);
    } else if (keep_length_header && !handler_length && !upgrade && !no_body_status(res.status)) {
      head += "Content-Length: 0\r\n";
    }
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!upgrade && body.awaiting_continue()) close = true;
    if (close && !upgrade && !res.headers.has_token("Connection", "close")) head += "Connection: close\r\n";
    head += "\r\n";

    const bool send_body = !is_head && !no_body_status(res.status);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                            send_body ? asio::buffer(res.body) : asio::const_buffer()};
    auto [wec, wn] = co_await asio::async_write(stream, parts, use_tuple);
    (void)wn;
    if (wec) break;

    if (upgrade) {
      watch->stop();
      co_await hand_over(res, conn->stream, buffer, meta, std::move(req));
      co_return;
    }
    if (res.stream && send_body) {
      SessionWriter writer(stream, *this, chunked, stream_length);
      auto produced = co_await res.stream(writer);
      if (!produced) {
        log::debug(kLogTarget, "response body ended early",
                   {{"path", req.path}, {"error", produced.error()}});
        break;  // the framing is broken; only closing tells the client
      }
      if (!co_await writer.finish()) break;
    }
    if (close) break;

    // Skip what the handler left of the request body, within a bound.
    if (!parser.is_done()) {
      if (body.failed()) break;
      std::array<char, 16 * 1024> scratch;
      std::size_t skipped = 0;
      bool ok = true;
      while (!parser.is_done() && ok) {
        auto got = co_await body.read(asio::buffer(scratch));
        ok = got.has_value() && (skipped += *got) <= options_.drain_limit;
        if (got && *got == 0) break;
      }
      if (!ok || !parser.is_done()) break;
    }
  }
  conn->idle = false;
  watch->stop();
  stream.shutdown_send();
  if (parser_slot && !parser_slot->is_done()) co_await linger(conn->stream);
  stream.close();
}

}  // namespace hostdesk::platform::http
