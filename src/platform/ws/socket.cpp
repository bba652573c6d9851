// Beast's WebSocket stream over a ByteStream; the only file that
// instantiates it.

#include "platform/ws/socket.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "logging/log.h"

namespace hostdesk::platform::ws {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using http::ErrorCode;

namespace {
// Makes each operation hand back its error code as a tuple element instead of throwing, so the
// coroutines below can turn it into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "platform::ws";
}  // namespace

// A copyable handle on the shared ByteStream, as Beast wants its next layer.
class StreamRef {
 public:
  using executor_type = http::ByteStream::executor_type;
  // Copies share one ByteStream through the pointer, so the stream lives as long as any copy does.
  explicit StreamRef(http::StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s_->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s_->async_write_some(b, std::forward<T>(t));
  }
  http::ByteStream& stream() { return *s_; }

 private:
  http::StreamPtr s_;
};

// Ending the connection under a WebSocket: no TLS close_notify exchange, the
// close frames already said goodbye.
void teardown(beast::role_type, StreamRef& s, ErrorCode& ec) {
  // Beast finds these teardown functions by argument-dependent lookup, so they must stay in the
  // namespace of StreamRef. Sending is ended before the stream is closed.
  s.stream().shutdown_send();
  s.stream().close();
  ec = {};
}

// Also found by argument-dependent lookup; Beast uses it to drop a connection at once, such as on
// a timeout.
void beast_close_socket(StreamRef& s) { s.stream().close(); }

template <class Handler>
void async_teardown(beast::role_type, StreamRef& s, Handler&& handler) {
  s.stream().shutdown_send();
  s.stream().close();
  // The handler is posted, not called here, because an asynchronous operation must not complete
  // inside the function that starts it.
  asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), ErrorCode{}));
}

// State shared by all copies of a Socket and by the coroutines in flight. Each holds a shared_ptr,
// so the stream and buffer outlive any pending operation.
struct Impl {
  Impl(http::StreamPtr s, asio::any_io_executor ex, Limits l)
      : ws(StreamRef(std::move(s))), executor(ex), limits(l) {
    ws.read_message_max(limits.max_message);
    ws.auto_fragment(true);
    // With auto_fragment on, the write buffer's size is the frame limit: at 16 KiB, a 40 KiB
    // message leaves as frames of 16, 16 and 8 KiB. Beast rejects a size under 8, hence the floor.
    ws.write_buffer_bytes(std::max<std::size_t>(limits.max_frame, 8));
  }
  bws::stream<StreamRef> ws;
  asio::any_io_executor executor;  // every operation runs here
  Limits limits;
  beast::flat_buffer read_buffer;
};

namespace {

std::string error_text(const ErrorCode& ec) {
  // Two different Beast errors mean that the message did not fit, so both give the same text.
  if (ec == bws::error::message_too_big || ec == bws::error::buffer_overflow) return "message too big";
  return http::io_error_text(ec);
}

// Takes the pointer by value, so the coroutine frame keeps Impl alive while it is suspended. One
// read at a time, because all reads fill the same read_buffer.
asio::awaitable<Result<Message>> do_read(std::shared_ptr<Impl> impl) {
  // async_read appends to the buffer, so without this the previous message would come back in
  // front of the new one.
  impl->read_buffer.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->read_buffer, use_tuple);
  (void)n;
  // Beast reports a finished closing handshake as an error. It is turned into an ordinary close
  // message here, before the general error check would make it a failure.
  if (ec == bws::error::closed) {
    const auto& r = impl->ws.reason();
    co_return Message{Kind::close, std::string(r.reason.data(), r.reason.size()),
                      static_cast<std::uint16_t>(r.code)};
  }
  if (ec) co_return fail(error_text(ec));
  Message m;
  m.kind = impl->ws.got_text() ? Kind::text : Kind::binary;
  m.data = beast::buffers_to_string(impl->read_buffer.data());
  co_return m;
}

// The message is owned by the coroutine frame because asio::buffer only points into m.data, which
// must stay put until the write completes.
asio::awaitable<Result<void>> do_send(std::shared_ptr<Impl> impl, Message m) {
  ErrorCode ec;
  switch (m.kind) {
    case Kind::text:
    case Kind::binary:
      // The text or binary choice is a setting of the stream that applies to the next message, so
      // it is set before each write.
      impl->ws.text(m.kind == Kind::text);
      std::tie(ec, std::ignore) = co_await impl->ws.async_write(asio::buffer(m.data), use_tuple);
      break;
    case Kind::ping:
      // A control frame carries at most 125 bytes of payload; the rest is cut off.
      std::tie(ec) = co_await impl->ws.async_ping(bws::ping_data(m.data.substr(0, 125)), use_tuple);
      break;
    case Kind::pong:
      std::tie(ec) = co_await impl->ws.async_pong(bws::ping_data(m.data.substr(0, 125)), use_tuple);
      break;
    case Kind::close: {
      bws::close_reason reason;
      // Without a code the close frame goes out empty and m.data is ignored, since the protocol
      // allows a reason only after a code.
      if (m.code != 0) {
        reason.code = m.code;
        // The code takes 2 of the 125 payload bytes, which leaves 123: a 130-byte reason loses its
        // last 7.
        reason.reason = m.data.substr(0, 123);
      }
      std::tie(ec) = co_await impl->ws.async_close(reason, use_tuple);
      break;
    }
  }
  if (ec) co_return fail(error_text(ec));
  co_return Result<void>{};
}

}  // namespace

// The work is spawned on the socket's executor, so callers on other executors do not touch the
// stream concurrently. The awaitable is lazy: this Socket must still exist when it is first
// awaited.
asio::awaitable<Result<Message>> Socket::read() {
  co_return co_await asio::co_spawn(impl_->executor, do_read(impl_), asio::use_awaitable);
}

asio::awaitable<Result<void>> Socket::send(Message m) {
  co_return co_await asio::co_spawn(impl_->executor, do_send(impl_, std::move(m)), asio::use_awaitable);
}

// A plain function that returns send's awaitable. The temporary Message is moved into that
// coroutine's frame, so nothing dangles, and nothing is sent until the result is awaited.
asio::awaitable<Result<void>> Socket::send_text(std::string text) {
  return send(Message{Kind::text, std::move(text), 0});
}

asio::awaitable<Result<void>> Socket::send_binary(std::string bytes) {
  return send(Message{Kind::binary, std::move(bytes), 0});
}

asio::awaitable<Result<void>> Socket::close(std::uint16_t code, std::string reason) {
  return send(Message{Kind::close, std::move(reason), code});
}

// Returns before the stream is closed: the closing is posted to run in turn with the other
// operations. The captured pointer keeps Impl alive until then.
void Socket::abort() {
  asio::post(impl_->executor, [impl = impl_] { impl->ws.next_layer().stream().close(); });
}

// Both halves hold a copy of this Socket, hence the same Impl; the connection state goes only when
// the last copy does.
std::pair<Socket::Reader, Socket::Writer> Socket::split() const { return {Reader(*this), Writer(*this)}; }

// `req` is used only for the check. The handshake later reads the request carried by Upgraded, so
// no reference to `req` is kept.
http::Response upgrade(const http::Request& req, Limits limits, OnOpen on_open) {
  if (auto refusal = check_upgrade(req)) return std::move(*refusal);
  http::Response res;
  res.status = 101;
  res.write_head = false;  // Beast writes the 101 as part of its handshake
  // The lambda is a coroutine that reads `limits` and `on_open` from its closure, so the takeover
  // object must stay alive until the coroutine ends.
  res.takeover = [limits, on_open = std::move(on_open)](http::Upgraded up) -> asio::awaitable<void> {
    auto impl = std::make_shared<Impl>(up.stream, co_await asio::this_coro::executor, limits);
    bhttp::request<bhttp::empty_body> head;
    head.method_string(up.request.method);
    head.target(up.request.target);
    head.version(up.request.version);
    // insert keeps repeated fields side by side, where set would leave only the last one.
    for (const auto& [k, v] : up.request.headers.fields()) head.insert(k, v);
    // The request has already been read from the stream, so it is handed over as a message and
    // Beast only has to answer it.
    auto [ec] = co_await impl->ws.async_accept(head, use_tuple);
    if (ec) {
      log::debug(kLogTarget, "WebSocket handshake failed", {{"error", ec.message()}});
      up.stream->close();
      co_return;
    }
    Socket socket(std::move(impl));
    // Awaited, not spawned, so the takeover lasts as long as the handler runs.
    co_await on_open(std::move(socket));
  };
  return res;
}

asio::awaitable<Result<Socket>> connect(http::StreamPtr stream, std::string host, std::string target,
                                        Limits limits, http::Headers extra) {
  auto impl = std::make_shared<Impl>(std::move(stream), co_await asio::this_coro::executor, limits);
  // `extra` is captured by value because Beast keeps the decorator and calls it while building the
  // request. As set replaces, a name repeated in `extra` ends with its last value.
  impl->ws.set_option(bws::stream_base::decorator([extra](bws::request_type& r) {
    for (const auto& [k, v] : extra.fields()) r.set(k, v);
  }));
  auto [ec] = co_await impl->ws.async_handshake(host, target, use_tuple);
  if (ec) co_return fail("WebSocket handshake failed: " + ec.message());
  co_return Socket(std::move(impl));
}

}  // namespace hostdesk::platform::ws
