/*
 * Drives an nghttp2 client session over a blocking socket, on the caller's thread. submit() queues
 * a request; nothing reaches the wire until a wait runs step(), which flushes queued frames,
 * polls, and feeds received bytes to the session. The session then calls back into Impl, which
 * records the outcome in the owner's replies_ map, and the waits test that state between steps.
 * Without start_session, step() neither sends nor parses, so send_raw() is the way to write and
 * received bytes are dropped.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace hostdesk::test {

// The session's user data: nghttp2 is a C library, so the callbacks are static and get back to
// this object through the `u` pointer. They write their results into the owner, while the state
// needed for sending bodies and for flow control stays here.
struct H2Client::Impl {
  H2Client* owner = nullptr;
  nghttp2_session* session = nullptr;
  // Request bodies being sent, by stream.
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;
  // Generated bodies: (length, bytes made so far), by stream.
  std::map<std::int32_t, std::pair<std::uint64_t, std::uint64_t>> generated;
  bool hold = false;
  // Stream and size of each chunk received while `hold` is set, waiting to be credited to the
  // server.
  std::vector<std::pair<std::int32_t, std::size_t>> held;

  static Impl& self(void* u) { return *static_cast<Impl*>(u); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* u) {
    // Header blocks of one stream share one reply. A final answer after a 1xx overwrites the
    // status, while regular fields from both, and from trailers, accumulate.
    auto& r = self(u).owner->replies_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      r.status = static_cast<unsigned>(std::stoul(v));
    } else {
      r.headers.add(std::move(n), std::move(v));
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    auto& s = self(u);
    // An acknowledgement carries no entries, so just the server's own SETTINGS are read. If an
    // entry is repeated, the last one wins.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (std::size_t i = 0; i < frame->settings.niv; ++i) {
        const auto& e = frame->settings.iv[i];
        if (e.settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) s.owner->max_streams_ = e.value;
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.owner->goaway_ = std::make_pair(frame->goaway.last_stream_id, frame->goaway.error_code);
      return 0;
    }
    // The end flag may sit on HEADERS too, when a response has no body or finishes with trailers.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.owner->replies_[frame->hd.stream_id].ended = true;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM)
      s.owner->replies_[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
    return 0;
  }
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* u) {
    auto& s = self(u);
    s.owner->replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    // Consuming a chunk is what lets nghttp2 send WINDOW_UPDATE. Held chunks get no such credit,
    // so the server runs out of window once it has sent options_.window bytes on a stream.
    if (s.hold)
      s.held.emplace_back(id, len);
    else
      nghttp2_session_consume(session, id, len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
    auto& r = self(u).owner->replies_[id];
    r.closed = true;
    // A code already taken from an RST_STREAM frame is kept. A clean close leaves reset_code
    // empty.
    if (code != NGHTTP2_NO_ERROR && !r.reset_code) r.reset_code = code;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* u) {
    auto& s = self(u);
    // nghttp2 asks for a body piece by piece as the window allows. With 40000 generated bytes and
    // room for 16384 per call, the calls yield 16384, 16384 and 7232, the last one with EOF. A
    // length of 0 gives EOF on the first call.
    if (auto g = s.generated.find(id); g != s.generated.end()) {
      auto& [total, made] = g->second;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - made));
      std::memset(buf, 'g', n);
      made += n;
      if (made == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // The position survives between calls, so each one continues where the previous one stopped.
    auto& [body, pos] = s.bodies[id];
    const std::size_t n = std::min(length, body.size() - pos);
    std::memcpy(buf, body.data() + pos, n);
    pos += n;
    if (pos == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(std::uint16_t port, Options options)
    : impl_(std::make_unique<Impl>()), options_(options), port_(port) {
  impl_->owner = this;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("H2Client: connect failed");

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without this the library would credit received bytes by itself and hold_window() could not
  // stall the server.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Room for tests of the server's header list limit.
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // The session keeps the Impl pointer for its callbacks, so Impl must outlive it. Options and
  // callbacks are copied, which is why both can be freed right after.
  nghttp2_session_client_new2(&impl_->session, cbs, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (options_.start_session) {
    // SETTINGS must be the first frame a client sends, so it is queued before a request can be
    // submitted.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.window}};
    nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, iv, 1);
  }
}

H2Client::~H2Client() {
  nghttp2_session_del(impl_->session);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::submit(std::string_view method, std::string_view path,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::optional<std::string> body, std::optional<std::string> authority) {
  const std::string auth = authority.value_or("127.0.0.1:" + std::to_string(port_));
  // HTTP/2 requires the pseudo-header fields to come before regular ones.
  std::vector<std::pair<std::string, std::string>> all = {{":method", std::string(method)},
                                                          {":scheme", "http"},
                                                          {":authority", auth},
                                                          {":path", std::string(path)}};
  for (auto& h : headers) all.push_back(std::move(h));
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of `all`, so this starts once that vector has stopped
  // growing. NV_FLAG_NONE makes nghttp2 copy the text, so `all` may go when submit() returns.
  for (auto& [k, v] : all) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_body;
  const std::int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                                 body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("H2Client: submit failed");
  // The id is known only now, which is early enough: read_body() runs when frames are produced in
  // flush(), not during the submit call.
  if (body) impl_->bodies[id] = {std::move(*body), 0};
  // Creates the reply at once, so run_until_done() waits for this stream and reply() finds it
  // before an answer arrives.
  replies_[id];
  return id;
}

std::int32_t H2Client::submit_generated(std::string_view method, std::string_view path,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::uint64_t length) {
  // An empty placeholder makes submit() attach a body provider.
  const std::int32_t id = submit(method, path, std::move(headers), std::string());
  // The swap happens before a flush can ask for data, so read_body() finds the generated entry
  // first.
  impl_->bodies.erase(id);
  impl_->generated[id] = {length, 0};
  return id;
}

std::uint64_t H2Client::body_sent(std::int32_t stream) const {
  // Counts what read_body() has handed to the session, not what the server has read.
  if (auto g = impl_->generated.find(stream); g != impl_->generated.end()) return g->second.second;
  if (auto b = impl_->bodies.find(stream); b != impl_->bodies.end()) return b->second.second;
  return 0;
}

void H2Client::hold_window(bool hold) {
  impl_->hold = hold;
  if (hold) return;
  // Credits the bytes held so far; the resulting WINDOW_UPDATE frames leave with the next flush.
  for (auto [id, n] : impl_->held) nghttp2_session_consume(impl_->session, id, n);
  impl_->held.clear();
}

void H2Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool H2Client::flush() {
  while (nghttp2_session_want_write(impl_->session)) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(impl_->session, &data);
    // Zero means nothing can go out now, for example because the window is used up. The data
    // pointer is valid until the next mem_send, so send_raw() finishes with it first.
    if (n <= 0) break;
    send_raw({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)});
  }
  return true;
}

bool H2Client::step(std::chrono::steady_clock::time_point deadline) {
  // Sends before waiting, since the server can't answer a request still queued here.
  if (options_.start_session) flush();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || peer_closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  if (options_.start_session)
    nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(buf),
                             static_cast<std::size_t>(n));
  return true;
}

bool H2Client::run_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  while (!pred()) {
    // The flush inside a failed step may itself have closed a stream, so the condition is tested
    // once more.
    if (!step(deadline)) return pred();
  }
  // The last receive may have queued acknowledgements or window updates that no further step would
  // send.
  if (options_.start_session) flush();
  return true;
}

bool H2Client::run_until_done() {
  return run_until([this] {
    for (const auto& [id, r] : replies_) {
      if (id > 0 && !r.closed) return false;
    }
    return true;
  });
}

bool H2Client::wait_closed() {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  while (!peer_closed_) {
    // step() returns false both on a timeout and on a close; peer_closed_ tells them apart.
    if (!step(deadline) && !peer_closed_) return false;
  }
  return true;
}

}  // namespace hostdesk::test
