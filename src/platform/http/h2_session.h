#pragma once
// The HTTP/2 protocol state of one server connection, without any I/O: bytes
// from the client go in through receive(), bytes for the client come out of
// take_output(), and the owner learns about requests, body data and closed
// streams through callbacks it gives at construction. The asynchronous
// connection (h2_connection.cpp) drives it; the fuzz target feeds it bytes.
//
// Flow control follows what the owner consumes: a stream's request body is
// buffered only up to the window this side advertised (kH2StreamWindow), and
// the window reopens as the owner reads it with read_body(). Response bodies
// are queued per stream with append_body() and go out as the client's flow
// control allows.
//
// Not thread-safe: one owner (the connection's strand) calls everything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/result.h"

namespace hostdesk::platform::http {

// What an HTTP/2 client with prior knowledge sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Streams the client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 100;
// Largest request header list (names + values + 32 per field); 431 past it.
inline constexpr std::size_t kH2HeaderListLimit = 64 * 1024;
// Request body bytes one stream may have buffered before the owner reads them.
inline constexpr std::uint32_t kH2StreamWindow = 256 * 1024;
// The same for all streams of the connection together.
inline constexpr std::uint32_t kH2ConnectionWindow = 1024 * 1024;
// Output gathered for one socket write.
inline constexpr std::size_t kH2OutputChunk = 64 * 1024;

enum class PrefaceMatch {
  no,       // these bytes are not the start of the preface
  partial,  // a prefix of it: more bytes are needed to decide
  full,     // the whole preface (possibly followed by more bytes)
};
PrefaceMatch match_h2_preface(std::string_view bytes);

// The head of a request stream, once its header block is complete.
struct H2RequestHead {
  std::string method;
  std::string path;  // :path as received
  std::string authority;
  std::string scheme;
  Headers headers;  // regular fields, lower-case names, cookies joined
  // The header list passed kH2HeaderListLimit (fields past it were dropped).
  bool too_large = false;
  // The request has no body (END_STREAM on its headers).
  bool end_stream = false;
};

class H2Session {
 public:
  struct Callbacks {
    // A request's header block is complete.
    std::function<void(std::int32_t stream, H2RequestHead head)> on_request;
    // Body bytes arrived for the stream, or its body ended.
    std::function<void(std::int32_t stream)> on_body;
    // The stream's queued response body went below kH2StreamSendBuffer.
    std::function<void(std::int32_t stream)> on_send_room;
    // The stream is closed (finished or reset); nothing of it is valid after.
    std::function<void(std::int32_t stream)> on_close;
  };

  // Per-stream response bytes queued before append_body's caller should wait.
  static constexpr std::size_t kH2StreamSendBuffer = 64 * 1024;

  explicit H2Session(Callbacks callbacks);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes from the client (the preface first). A failure means the
  // connection cannot go on; any GOAWAY for it is in take_output().
  Result<void> receive(std::string_view bytes);
  // The next bytes to send, up to about kH2OutputChunk; empty when nothing is
  // due now. A failure means the connection cannot go on.
  Result<std::string> take_output();
  // False once the connection is finished (GOAWAY exchanged and no streams,
  // or a fatal error): the owner closes it after sending what is due.
  bool alive() const;

  // ---- Request bodies ----
  // Copies up to `max` buffered body bytes of `stream` into `out` and
  // reopens the window by as much. 0 with body_ended() = end of body.
  std::size_t read_body(std::int32_t stream, char* out, std::size_t max);
  bool body_ended(std::int32_t stream) const;
  // True when the stream was reset or closed before its body ended.
  bool body_broken(std::int32_t stream) const;
  std::size_t body_buffered(std::int32_t stream) const;

  // ---- Responses ----
  // Sends the head; `has_body` false ends the stream with it. Fields must
  // already be valid HTTP/2 fields (lower-case names, no connection fields).
  Result<void> submit_response(std::int32_t stream, unsigned status, const Headers& headers, bool has_body);
  // Queues response body bytes (after submit_response with a body).
  void append_body(std::int32_t stream, std::string_view bytes);
  // Marks the queued body complete: the stream ends after it.
  void end_body(std::int32_t stream);
  // Response bytes queued and not yet framed.
  std::size_t send_buffered(std::int32_t stream) const;

  // Ends one stream with RST_STREAM (`code` an HTTP/2 error code).
  void reset(std::int32_t stream, std::uint32_t code);
  // No new streams from now on: sends GOAWAY naming the last stream taken;
  // the connection finishes once the open ones have.
  void shutdown();
  // True while the stream exists on this side.
  bool has_stream(std::int32_t stream) const;
  std::size_t open_streams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The HTTP/2 error codes the owner uses.
inline constexpr std::uint32_t kH2NoError = 0x0;
inline constexpr std::uint32_t kH2InternalError = 0x2;
inline constexpr std::uint32_t kH2RefusedStream = 0x7;
inline constexpr std::uint32_t kH2Cancel = 0x8;

}  // namespace hostdesk::platform::http
