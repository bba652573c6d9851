// The nghttp2 server session behind H2Session. nghttp2 parses frames, keeps
// HPACK and stream states and checks the HTTP messaging rules (pseudo-header
// fields, connection-specific fields, Content-Length against DATA); this
// file keeps each stream's body bytes in both directions and the limits.

#include "platform/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "logging/log.h"

namespace hostdesk::platform::http {
namespace {

constexpr std::string_view kLogTarget = "platform::http";
// What RFC 7541 counts for each field on top of its name and value.
constexpr std::size_t kFieldOverhead = 32;

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// Compares only as many bytes as both sides have, so a short read is not refused too soon. "PRI"
// matches three bytes and gives partial, "GET" gives no, and an empty input also gives partial
// because nothing contradicts the preface yet.
PrefaceMatch match_h2_preface(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kH2Preface.size());
  if (bytes.substr(0, n) != kH2Preface.substr(0, n)) return PrefaceMatch::no;
  return n == kH2Preface.size() ? PrefaceMatch::full : PrefaceMatch::partial;
}

// The state shared by the public methods and the nghttp2 callbacks, which reach it through the
// user pointer. The callbacks fill and drain the per-stream buffers while nghttp2 runs inside
// receive() or take_output(), and the public methods work on the same buffers between those calls.
struct H2Session::Impl {
  struct Stream {
    H2RequestHead head;
    std::size_t header_bytes = 0;
    bool head_done = false;
    // Request body: bytes received, how far the owner has read them.
    std::string in;
    std::size_t in_pos = 0;
    bool in_end = false;
    // Response body: queued bytes, how far nghttp2 has taken them.
    std::string out;
    std::size_t out_pos = 0;
    bool out_end = false;
    bool responded = false;
  };

  Callbacks cb;
  nghttp2_session* session = nullptr;
  // An entry lives from the start of a request's HEADERS until nghttp2 reports the stream closed.
  // The public methods take a missing entry to mean a closed stream.
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams;
  bool fatal = false;   // nothing more can be sent or received
  bool broken = false;  // input failed; pending output may still be sent
  // Work that must not run inside nghttp2's callbacks; done after each call.
  std::size_t unconsumed_on_close = 0;
  std::vector<std::int32_t> finished_early;  // answered before their body ended

  Stream* find(std::int32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Runs after nghttp2 has returned, from both receive() and take_output(), since parsing and
  // sending can each fire the callbacks that leave work here. It only queues frames; take_output()
  // has to run for them to reach the client.
  void settle() {
    if (fatal) return;
    if (unconsumed_on_close > 0) {
      nghttp2_session_consume_connection(session, unconsumed_on_close);
      unconsumed_on_close = 0;
    }
    for (std::int32_t id : finished_early) {
      // The answer is complete; the client may stop sending its body.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    finished_early.clear();
  }

  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers also arrive as HEADERS but in another category. Without this test they would
    // replace the stream's entry and lose its buffered body.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    s.streams[frame->hd.stream_id] = std::make_unique<Stream>();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    auto& s = self(user);
    Stream* st = s.find(frame->hd.stream_id);
    if (!st || st->head_done) return 0;  // trailer fields are not kept
    H2RequestHead& h = st->head;
    st->header_bytes += namelen + valuelen + kFieldOverhead;
    if (st->header_bytes > kH2HeaderListLimit) {
      h.too_large = true;
      return 0;
    }
    const std::string_view n = view(name, namelen);
    const std::string_view v = view(value, valuelen);
    // Pseudo-header fields go into the head's own members and never into the regular headers; one
    // with a name not listed here is dropped.
    if (!n.empty() && n.front() == ':') {
      if (n == ":method")
        h.method = v;
      else if (n == ":path")
        h.path = v;
      else if (n == ":authority")
        h.authority = v;
      else if (n == ":scheme")
        h.scheme = v;
      return 0;
    }
    if (n == "cookie") {
      // HTTP/2 may split one Cookie field into crumbs; HTTP/1.1 handlers
      // expect one field.
      for (const auto& [k, val] : h.headers.fields()) {
        if (k == "cookie") {
          // Crumbs "a=1" and "b=2" become "a=1; b=2". The joined text is built before set()
          // because val refers into the list that set() changes, and the loop must be left right
          // after for the same reason. The joined field moves to the end of the list.
          std::string joined = val + "; " + std::string(v);
          h.headers.set("cookie", std::move(joined));
          return 0;
        }
      }
    }
    h.headers.add(std::string(n), std::string(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    Stream* st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // The first complete HEADERS frame is the request head; a later one carries trailers and
    // matters only for its END_STREAM flag. The end of the body is recorded before on_request
    // runs, so body_ended() already answers correctly inside that callback.
    if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      st->head_done = true;
      st->in_end = end_stream;
      st->head.end_stream = end_stream;
      if (s.cb.on_request) s.cb.on_request(frame->hd.stream_id, std::move(st->head));
      // The stream's entry is used again here, so it must outlive the on_request callback.
      st->head = {};
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
      st->in_end = true;
      if (s.cb.on_body) s.cb.on_body(frame->hd.stream_id);
    }
    return 0;
  }

  // Keeps received bytes without consuming them, so the client's window stays reduced until
  // read_body() takes them. The buffer is emptied only once the reader has caught up, which means
  // unread bytes keep their place.
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& s = self(user);
    Stream* st = s.find(id);
    if (!st || !st->head_done) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (st->in_pos == st->in.size()) {
      st->in.clear();
      st->in_pos = 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    if (s.cb.on_body) s.cb.on_body(id);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* st = s.find(frame->hd.stream_id);
    // The response has ended while the request body is still arriving. The stream is noted here,
    // and settle() later resets it with NO_ERROR.
    if (st && !st->in_end) s.finished_early.push_back(frame->hd.stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = self(user);
    auto it = s.streams.find(id);
    if (it == s.streams.end()) return 0;
    Stream& st = *it->second;
    // Bytes nobody read still count against the window shared by all streams. With 1000 bytes
    // buffered and 300 read, 700 are returned to the connection by settle(); otherwise each
    // abandoned body would shrink the window for the remaining streams.
    s.unconsumed_on_close += st.in.size() - st.in_pos;
    // A closed stream must not be reset again by settle().
    s.finished_early.erase(std::remove(s.finished_early.begin(), s.finished_early.end(), id),
                           s.finished_early.end());
    // Erased before on_close runs, so has_stream() is already false there and the queries find
    // nothing.
    s.streams.erase(it);
    if (s.cb.on_close) s.cb.on_close(id);
    return 0;
  }

  // nghttp2 calls this when flow control lets it send DATA, with length as the most it will take.
  // It copies from the front of the queue and signals the end only when the queue is empty and
  // end_body() has been called.
  static ssize_t read_out(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& s = self(user);
    Stream* st = s.find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t queued = st->out.size() - st->out_pos;
    const std::size_t n = std::min(length, queued);
    // Deferring takes the stream out of nghttp2's sending until append_body() or end_body()
    // resumes it. With out_end set, an empty queue goes on instead and yields zero bytes with EOF,
    // which ends the stream.
    if (n == 0 && !st->out_end) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, st->out.data() + st->out_pos, n);
    st->out_pos += n;
    const std::size_t left = queued - n;
    if (left == 0) {
      st->out.clear();
      st->out_pos = 0;
      if (st->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // Fires only when the queue crosses the limit of 65536 downwards: taking 16384 from 70000
    // leaves 53616 and calls back, while the next read starts below the limit and does not. A
    // producer waiting for room is thus woken once per crossing.
    if (queued >= kH2StreamSendBuffer && left < kH2StreamSendBuffer && s.cb.on_send_room)
      s.cb.on_send_room(id);
    return static_cast<ssize_t>(n);
  }

  static int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void*) {
    log::debug(kLogTarget, "HTTP/2 protocol error", {{"error", std::string(msg, len)}});
    return 0;
  }
};

// Builds the nghttp2 session and queues the server's SETTINGS, which go out with the first
// take_output(). The Impl is passed as the user pointer, so it must stay at one address for the
// session's whole life.
H2Session::H2Session(Callbacks callbacks) : impl_(std::make_unique<Impl>()) {
  impl_->cb = std::move(callbacks);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(
      cbs, [](nghttp2_session* s, int code, const char* msg, std::size_t len, void* u) {
        return Impl::on_error(s, code, msg, len, u);
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window reopens as handlers read, which bounds what is buffered.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kH2HeaderListLimit);
  const int rv = nghttp2_session_server_new2(&impl_->session, cbs, impl_.get(), opt);
  // nghttp2 has copied the options and callbacks by now, so both can be freed whether or not the
  // session was created.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    // There is no session to call from here on; the methods test fatal before they touch it.
    impl_->fatal = true;
    impl_->session = nullptr;
    return;
  }
  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kH2HeaderListLimit)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  }};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The initial window setting covers streams only. The connection's window starts at 65535 bytes
  // and has to be raised by a call of its own.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
}

H2Session::~H2Session() {
  if (impl_->session) {
    // No callbacks into an owner that is going away.
    impl_->cb = {};
    nghttp2_session_del(impl_->session);
  }
}

// Parses the bytes and fires the callbacks before it returns. After a failure each further call
// fails at once, but take_output() still works because broken, unlike fatal, leaves the session
// usable for sending.
Result<void> H2Session::receive(std::string_view bytes) {
  if (impl_->fatal || impl_->broken) return fail("the HTTP/2 connection has failed");
  const auto rv = nghttp2_session_mem_recv(impl_->session,
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    // What nghttp2 queued for this (a GOAWAY) may still go out.
    impl_->broken = true;
    return fail(nghttp2_strerror(static_cast<int>(rv)));
  }
  impl_->settle();
  return {};
}

Result<std::string> H2Session::take_output() {
  std::string out;
  if (impl_->fatal) return out;
  // The size is tested before each piece is fetched, so the result can exceed kH2OutputChunk by
  // part of the last one.
  while (out.size() < kH2OutputChunk) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      impl_->fatal = true;
      return fail(nghttp2_strerror(static_cast<int>(n)));
    }
    if (n == 0) {
      // Resets and window updates queued by the callbacks go in this batch.
      const bool more = impl_->unconsumed_on_close > 0 || !impl_->finished_early.empty();
      impl_->settle();
      if (more) continue;
      break;
    }
    // nghttp2's buffer is valid only until its next send call, hence the copy.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

bool H2Session::alive() const {
  return !impl_->fatal && !impl_->broken &&
         (nghttp2_session_want_read(impl_->session) != 0 || nghttp2_session_want_write(impl_->session) != 0);
}

std::size_t H2Session::read_body(std::int32_t stream, char* out, std::size_t max) {
  Impl::Stream* st = impl_->find(stream);
  if (!st) return 0;
  const std::size_t n = std::min(max, st->in.size() - st->in_pos);
  if (n == 0) return 0;
  std::memcpy(out, st->in.data() + st->in_pos, n);
  st->in_pos += n;
  if (st->in_pos == st->in.size()) {
    st->in.clear();
    st->in_pos = 0;
  }
  // Returns the credit to both the stream's and the connection's window; nghttp2 decides when to
  // send the updates.
  if (!impl_->fatal) nghttp2_session_consume(impl_->session, stream, n);
  return n;
}

// This can be true while bytes are still buffered, so a reader has reached the end only when
// read_body() also returns 0.
bool H2Session::body_ended(std::int32_t stream) const {
  const Impl::Stream* st = impl_->find(stream);
  return st && st->in_end;
}

bool H2Session::body_broken(std::int32_t stream) const {
  const Impl::Stream* st = impl_->find(stream);
  return !st;
}

std::size_t H2Session::body_buffered(std::int32_t stream) const {
  const Impl::Stream* st = impl_->find(stream);
  return st ? st->in.size() - st->in_pos : 0;
}

Result<void> H2Session::submit_response(std::int32_t stream, unsigned status, const Headers& headers,
                                        bool has_body) {
  Impl::Stream* st = impl_->find(stream);
  if (!st || impl_->fatal) return fail("the stream is closed");
  if (st->responded) return fail("the stream already has a response");
  const std::string status_text = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  // HTTP/2 requires pseudo-header fields ahead of the regular ones. The entries only point at the
  // texts, which must live until nghttp2_submit_response has copied them.
  nva.push_back(nv(":status", status_text));
  for (const auto& [k, v] : headers.fields()) nva.push_back(nv(k, v));
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_out;
  const int rv =
      nghttp2_submit_response(impl_->session, stream, nva.data(), nva.size(), has_body ? &provider : nullptr);
  if (rv != 0) return fail(nghttp2_strerror(rv));
  // Set only after success, so the owner may submit another response when nghttp2 refuses this
  // one.
  st->responded = true;
  if (!has_body) st->out_end = true;
  return {};
}

// Sets no limit on the queue; callers hold back by watching send_buffered() and on_send_room.
// Bytes for a closed stream are dropped silently.
void H2Session::append_body(std::int32_t stream, std::string_view bytes) {
  Impl::Stream* st = impl_->find(stream);
  if (!st || bytes.empty()) return;
  st->out.append(bytes);
  if (!impl_->fatal) nghttp2_session_resume_data(impl_->session, stream);
}

void H2Session::end_body(std::int32_t stream) {
  Impl::Stream* st = impl_->find(stream);
  if (!st) return;
  // Must be set before resuming, or read_out would find an empty queue and defer again.
  st->out_end = true;
  if (!impl_->fatal) nghttp2_session_resume_data(impl_->session, stream);
}

std::size_t H2Session::send_buffered(std::int32_t stream) const {
  const Impl::Stream* st = impl_->find(stream);
  return st ? st->out.size() - st->out_pos : 0;
}

// Only queues the reset. The entry stays, and on_close waits, until take_output() has sent the
// frame.
void H2Session::reset(std::int32_t stream, std::uint32_t code) {
  if (impl_->fatal || !impl_->find(stream)) return;
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, code);
}

void H2Session::shutdown() {
  if (impl_->fatal) return;
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl_->session), NGHTTP2_NO_ERROR, nullptr,
                        0);
}

bool H2Session::has_stream(std::int32_t stream) const { return impl_->find(stream) != nullptr; }

std::size_t H2Session::open_streams() const { return impl_->streams.size(); }

}  // namespace hostdesk::platform::http
