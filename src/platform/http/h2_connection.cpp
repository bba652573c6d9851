// The asynchronous side of an HTTP/2 connection: one reader feeding the
// protocol state, one writer sending what it produces, and one task per
// stream running the router. Everything runs on the connection's strand, so
// the state below needs no lock.

#include "platform/http/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "logging/log.h"
#include "platform/http/h2_session.h"
#include "platform/runtime/awaitable_operators.h"

namespace hostdesk::platform::http {
namespace {

using namespace hostdesk::platform::awaitable_operators;
// Completions hand back their error code as a value instead of throwing, so the loops below leave
// with a break and a cancelled timer wait is an ordinary return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "platform::http";
constexpr std::string_view kBadHeaderValue = "failed to parse header value";
constexpr std::string_view kStreamGone = "the HTTP/2 stream was closed";
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 64 * 1024;

// A wake-up for one waiter on a strand: notify() before wait() is kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  // The flag is set before the cancel, so a call made while nobody waits is not lost. Several
  // calls before one wait() collapse into a single wake-up, which is why waiters test their
  // condition again in a loop.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!pending_) {
      // An expiry that is never reached: only the cancel in notify() ends this wait.
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(use_tuple);
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

bool no_body_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Expects a name already in lower case. HTTP/2 forbids these fields, and a peer may treat a
// message carrying one as malformed.
bool connection_specific(std::string_view lower_name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (lower_name == n) return true;
  }
  return false;
}

// The whole text must be one decimal number that fits: "12" gives 12, while "", "12a", "-5" and an
// overflowing value all count as no length.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, e] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (e != std::errc{} || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// Moves out of `head`, so the caller must read whatever else it needs from it first.
Request make_request(H2RequestHead& head, const ConnMeta& meta) {
  Request req;
  req.method = std::move(head.method);
  req.target = std::move(head.path);
  // "/a?b=1" gives path "/a" and query "b=1"; without a '?' the whole target is the path.
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = 20;
  req.meta = meta;
  // Handlers written for HTTP/1.1 read the authority from Host.
  if (!head.authority.empty() && !head.headers.has("host")) {
    req.headers.reserve(head.headers.size() + 1);
    req.headers.add("host", std::move(head.authority));
    for (auto& [k, v] : head.headers.fields()) req.headers.add(k, v);
  } else {
    req.headers = std::move(head.headers);
  }
  return req;
}

// State shared between one stream's handler and the session callbacks. body_signal wakes a blocked
// H2Body::read(), room_signal a blocked H2Writer::write().
struct StreamTask {
  explicit StreamTask(const asio::any_io_executor& ex) : body_signal(ex), room_signal(ex) {}
  Signal body_signal;
  Signal room_signal;
  // Set when the stream closes or the connection ends. Whoever sets it must notify both signals,
  // or a blocked handler would sleep on.
  bool closed = false;
  bool ended = false;  // the request body was complete when last seen
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  // The session callbacks capture `this` and touch members constructed after session_, so none may
  // fire during construction. Hooks wait for run() because weak_from_this() needs an owning
  // shared_ptr.
  H2Connection(StreamPtr stream, ConnMeta meta, const Router& router, H2Hooks hooks, asio::any_io_executor ex)
      : stream_(std::move(stream)),
        meta_(meta),
        router_(router),
        hooks_(std::move(hooks)),
        ex_(ex),
        session_(callbacks()),
        write_signal_(ex),
        tasks_done_(ex),
        idle_timer_(ex) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    if (hooks_.on_graceful) {
      hooks_.on_graceful([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->begin_shutdown();
      });
    }
    // Asked after the hook is registered, so a stop that began before this connection existed is
    // noticed too.
    if (hooks_.stopping && hooks_.stopping()) begin_shutdown();
    arm_idle();
    // Either loop ending brings the other down: the reader sets reader_done_ and kicks the writer,
    // and the writer closes the stream under the reader.
    co_await (read_loop() && write_loop());
    finished_ = true;
    idle_timer_.cancel();
    stream_->close();
    // Blocked handlers wake, see `closed` and fail their reads or writes. notify() does not resume
    // them inline, so tasks_ does not change during this loop. router_ is only a reference, so
    // run() must not return while a handler may still be using it.
    for (auto& [id, t] : tasks_) {
      t->closed = true;
      t->body_signal.notify();
      t->room_signal.notify();
    }
    while (!tasks_.empty()) co_await tasks_done_.wait();
    if (hooks_.on_graceful) hooks_.on_graceful({});
  }

 private:
  friend class H2Body;
  friend class H2Writer;

  H2Session::Callbacks callbacks() {
    H2Session::Callbacks cb;
    // Only queues the request; start_pending() spawns the handler once receive() has returned,
    // outside the session's callback.
    cb.on_request = [this](std::int32_t id, H2RequestHead head) {
      pending_.emplace_back(id, std::move(head));
    };
    cb.on_body = [this](std::int32_t id) {
      // Body bytes can arrive in the same receive() as their head, before the task exists. That
      // missed wake-up is harmless because H2Body::read() asks the session for bytes before it
      // waits.
      if (auto* t = find(id)) t->body_signal.notify();
    };
    cb.on_send_room = [this](std::int32_t id) {
      if (auto* t = find(id)) t->room_signal.notify();
    };
    cb.on_close = [this](std::int32_t id) {
      if (auto* t = find(id)) {
        t->closed = true;
        t->body_signal.notify();
        t->room_signal.notify();
      }
      last_active_ = std::chrono::steady_clock::now();
    };
    return cb;
  }

  StreamTask* find(std::int32_t id) {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second.get();
  }

  // Must follow every step that leaves output in session_: a sleeping write_loop() looks there
  // again only after this signal.
  void kick() { write_signal_.notify(); }

  void begin_shutdown() {
    if (shutdown_sent_ || finished_) return;
    shutdown_sent_ = true;
    session_.shutdown();
    kick();
  }

  // A connection with no handler running and nothing sent for the idle time
  // is sent away (GOAWAY); one still quiet a period later is closed, which
  // also ends a request head that never completes.
  void arm_idle() {
    // The timer is not restarted by activity; each expiry compares against last_active_. With a 60
    // s limit and last activity at 10 s, the check at 60 s sees 50 s and re-arms, the one at 120 s
    // sends GOAWAY, and a still quiet connection is closed at 180 s.
    idle_timer_.expires_after(hooks_.idle_timeout);
    // A weak pointer, so a waiting timer does not keep a finished connection alive.
    idle_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      const auto quiet = std::chrono::steady_clock::now() - self->last_active_;
      if (self->tasks_.empty() && quiet >= self->hooks_.idle_timeout) {
        if (self->shutdown_sent_) {
          self->stream_->close();
          return;
        }
        self->begin_shutdown();
        self->last_active_ = std::chrono::steady_clock::now();
      }
      self->arm_idle();
    });
  }

  asio::awaitable<void> read_loop() {
    std::vector<char> buf(kReadChunk);
    while (session_.alive()) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      auto r = session_.receive({buf.data(), n});
      // Done before the result is checked: requests read ahead of a protocol error still get their
      // tasks, and the writer can send what the session queued about the error.
      start_pending();
      kick();
      if (!r) {
        log::debug(kLogTarget, "HTTP/2 connection ended", {{"error", r.error()}});
        break;
      }
    }
    // Set before the kick, so the woken writer sees it and leaves once the output is drained.
    reader_done_ = true;
    kick();
  }

  asio::awaitable<void> write_loop() {
    while (true) {
      auto out = session_.take_output();
      if (!out) break;
      // Exit is considered only when nothing is left to send, so queued frames go out first. A
      // kick during the write below is kept by the signal and makes the next wait return at once.
      if (out->empty()) {
        if (reader_done_ || !session_.alive()) break;
        co_await write_signal_.wait();
        continue;
      }
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(*out), use_tuple);
      (void)n;
      if (ec) break;
      last_active_ = std::chrono::steady_clock::now();
    }
    // Ends the reader if it is still waiting for bytes.
    stream_->shutdown_send();
    stream_->close();
  }

  void start_pending() {
    auto pending = std::move(pending_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    pending_.clear();
    for (auto& [id, head] : pending) {
      last_active_ = std::chrono::steady_clock::now();
      // Reset streams do not end their handlers at once; the tasks are
      // bounded as the streams are.
      if (tasks_.size() >= kH2MaxConcurrentStreams) {
        // REFUSED_STREAM tells the client that the request was not processed and may be retried.
        session_.reset(id, kH2RefusedStream);
        continue;
      }
      auto task = std::make_shared<StreamTask>(ex_);
      // A request without a body is complete from the start, so at_end() holds at once and a later
      // close is not reported as "early eof".
      task->ended = head.end_stream;
      // Registered before the spawn, so callbacks can find the task and run_stream() has an entry
      // to erase.
      tasks_.emplace(id, task);
      asio::co_spawn(ex_, run_stream(shared_from_this(), id, task, std::move(head)), asio::detached);
    }
  }

  // Static, with the shared pointers taken by value: the coroutine frame keeps the connection and
  // the task alive until the handler ends, even after the map entry is erased.
  static asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> self, std::int32_t id,
                                          std::shared_ptr<StreamTask> task, H2RequestHead head) {
    try {
      co_await self->answer(id, *task, std::move(head));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "HTTP/2 stream failed", {{"error", e.what()}});
      // An exception costs only this stream; the others carry on.
      self->session_.reset(id, kH2InternalError);
    }
    // Erased before tasks_done_ is notified, because run() tests tasks_.empty() when it wakes.
    self->tasks_.erase(id);
    self->last_active_ = std::chrono::steady_clock::now();
    self->kick();
    self->tasks_done_.notify();
  }

  asio::awaitable<void> answer(std::int32_t id, StreamTask& task, H2RequestHead head);
  asio::awaitable<void> send(std::int32_t id, StreamTask& task, const Request& req, Response& res);

  StreamPtr stream_;
  ConnMeta meta_;
  const Router& router_;
  H2Hooks hooks_;
  asio::any_io_executor ex_;
  H2Session session_;
  Signal write_signal_;
  Signal tasks_done_;
  asio::steady_timer idle_timer_;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamTask>> tasks_;
  std::vector<std::pair<std::int32_t, H2RequestHead>> pending_;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  bool reader_done_ = false;
  bool shutdown_sent_ = false;
  bool finished_ = false;
};

class H2Body final : public BodyReader {
 public:
  H2Body(H2Connection& c, std::int32_t id, StreamTask& t, std::optional<std::uint64_t> length)
      : c_(c), id_(id), t_(t), length_(length) {}

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer out) override {
    if (out.size() == 0) co_return std::size_t{0};
    while (true) {
      // Buffered bytes are handed out first, even after the stream has closed. Only an empty
      // buffer leads to the checks for close and end.
      const std::size_t n = c_.session_.read_body(id_, static_cast<char*>(out.data()), out.size());
      if (n > 0) {
        c_.kick();  // the window update
        co_return n;
      }
      // After a close, `ended` alone tells a complete body from a cut one: 0 bytes means a normal
      // end, the error a lost remainder.
      if (t_.closed) co_return t_.ended ? Result<std::size_t>(0) : fail("early eof");
      if (c_.session_.body_ended(id_)) {
        t_.ended = true;
        co_return std::size_t{0};
      }
      co_await t_.body_signal.wait();
    }
  }
  std::optional<std::uint64_t> content_length() const override { return length_; }
  bool at_end() const override {
    if (t_.ended) return c_.session_.body_buffered(id_) == 0;
    return !t_.closed && c_.session_.body_ended(id_) && c_.session_.body_buffered(id_) == 0;
  }

 private:
  H2Connection& c_;
  std::int32_t id_;
  StreamTask& t_;
  std::optional<std::uint64_t> length_;
};

class H2Writer final : public BodyWriter {
 public:
  H2Writer(H2Connection& c, std::int32_t id, StreamTask& t, std::optional<std::uint64_t> length)
      : c_(c), id_(id), t_(t), length_(length) {}

  asio::awaitable<Result<void>> write(std::string_view bytes) override {
    if (t_.closed) co_return fail(std::string(kStreamGone));
    if (bytes.empty()) co_return Result<void>{};
    // With 10 bytes declared and 8 written, a piece of 4 is refused whole, before any of it is
    // queued.
    if (length_ && written_ + bytes.size() > *length_) co_return fail("body longer than its declared length");
    written_ += bytes.size();
    c_.session_.append_body(id_, bytes);
    c_.kick();
    // Back pressure: the piece is already queued, so the buffer may exceed the limit by that much,
    // but the producer is held until it drains below the limit or the stream closes.
    while (!t_.closed && c_.session_.send_buffered(id_) >= H2Session::kH2StreamSendBuffer)
      co_await t_.room_signal.wait();
    if (t_.closed) co_return fail(std::string(kStreamGone));
    co_return Result<void>{};
  }
  bool stopping() const override { return c_.hooks_.stopping && c_.hooks_.stopping(); }
  bool complete() const { return !length_ || written_ == *length_; }

 private:
  H2Connection& c_;
  std::int32_t id_;
  StreamTask& t_;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
};

asio::awaitable<void> H2Connection::answer(std::int32_t id, StreamTask& task, H2RequestHead head) {
  // Read before make_request() empties `head`.
  const bool too_large = head.too_large;
  const auto length = parse_length(head.headers.get("content-length"));
  Request req = make_request(head, meta_);
  H2Body body(*this, id, task, length);
  req.body_reader = &body;
  Response res;
  if (too_large) {
    res = bare(431);
  } else if (req.path.empty()) {
    res = bare(400);  // CONNECT: this server is no tunnel
  } else {
    res = co_await router_.handle(req);
  }
  // The reader is a local of this coroutine and serves the handler only; it is detached before the
  // response goes out.
  req.body_reader = nullptr;
  co_await send(id, task, req, res);
}

asio::awaitable<void> H2Connection::send(std::int32_t id, StreamTask& task, const Request& req,
                                         Response& res) {
  if (res.takeover) res = bare(505, std::string(kUpgradeNeedsHttp1));
  if (task.closed) co_return;
  const bool is_head = req.method == "HEAD";
  const bool send_body = !is_head && !no_body_status(res.status);
  std::optional<std::uint64_t> stream_length = res.content_length;
  if (res.stream && !stream_length) stream_length = parse_length(res.headers.get("Content-Length"));
  // For HEAD, a handler may give the length a GET would have: an empty body with Content-Length
  // 1234 keeps 1234 instead of having it replaced by 0.
  const bool keep_length_header = is_head && !res.stream && res.body.empty();

  // As in HTTP/1.1: the length of what is sent goes in the place of the
  // handler's first content-length field, or after the other fields.
  std::optional<std::uint64_t> length_field;
  if (!no_body_status(res.status)) {
    if (res.stream)
      length_field = stream_length;
    else if (!keep_length_header || !res.headers.has("Content-Length"))
      length_field = res.body.size();
  }
  Headers fields;
  fields.reserve(res.headers.size() + 1);
  bool valid = true;
  for (const auto& [k, v] : res.headers.fields()) {
    std::string name = k;
    // HTTP/2 field names must be lower case, and the comparisons below rely on it.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (connection_specific(name)) continue;
    if (name == "content-length" && !keep_length_header) {
      if (length_field) fields.add(std::move(name), std::to_string(*length_field));
      // The first content-length takes the computed value and any further ones are dropped. With
      // no computed length, as for a 204 to a GET, the handler's field disappears altogether.
      length_field.reset();
      continue;
    }
    valid = valid &&
            nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) &&
            nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    fields.add(std::move(name), v);
  }
  // Nothing has been submitted for this stream yet, so the whole response can still be exchanged
  // for a 500.
  if (!valid) {
    log::warn(kLogTarget, "response header not usable", {{"path", req.path}});
    Response failed = text(500, std::string(kBadHeaderValue));
    co_await send(id, task, req, failed);
    co_return;
  }
  if (length_field) fields.add("content-length", std::to_string(*length_field));
  // Without a body the head itself finishes the response. A HEAD request never runs the handler's
  // stream function.
  const bool has_body = send_body && (res.stream || !res.body.empty());
  if (auto r = session_.submit_response(id, res.status, fields, has_body); !r) co_return;
  // HTTP/2 has no "connection: close", so the wish to close becomes a graceful shutdown of the
  // whole connection.
  if (res.close) begin_shutdown();
  kick();
  if (!has_body) co_return;
  if (!res.stream) {
    session_.append_body(id, res.body);
    session_.end_body(id);
    kick();
    co_return;
  }
  H2Writer writer(*this, id, task, stream_length);
  auto produced = co_await res.stream(writer);
  // The status is already submitted and cannot change, so a failed or short body, say 8 of 10
  // declared bytes, ends in a reset; a normal end would pass it off as complete.
  if (!produced || !writer.complete()) {
    if (!produced)
      log::debug(kLogTarget, "response body ended early", {{"path", req.path}, {"error", produced.error()}});
    session_.reset(id, kH2InternalError);
  } else {
    session_.end_body(id);
  }
  kick();
}

}  // namespace

// The caller's executor becomes the connection's, so this must be awaited on the strand. `router`
// must outlive the call.
asio::awaitable<void> serve_h2(StreamPtr stream, ConnMeta meta, const Router& router, H2Hooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H2Connection>(std::move(stream), meta, router, std::move(hooks), ex);
  co_await conn->run();
}

}  // namespace hostdesk::platform::http
