#pragma once
// The byte-stream format of a Syncplay connection, in both directions:
// protocol lines (compact JSON, CR LF on the way out, LF or CR LF on the way
// in) and voice frames (0x1E, a big-endian 16-bit length, the packet).
//
// The decoder is pure: the connection code reads from its stream (plain TCP,
// TLS or the WebSocket bridge), feeds the bytes in and takes frames out, so
// every format rule lives here once and is tested without sockets.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hostdesk::syncplay {

// Longest received line, LF included.
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr unsigned char kVoiceFrameMarker = 0x1E;
inline constexpr std::size_t kMinVoicePacketBytes = 56;
inline constexpr std::size_t kMaxVoicePacketBytes = 1200;
// Deepest nesting of arrays and objects accepted in a received line. Client
// JSON ("file", "features") is stored and sent on to others, so it is capped.
inline constexpr int kMaxJsonDepth = 64;

// The value as compact JSON (keys in the order the value holds them, which
// for nlohmann::json is ascending byte order), followed by CR LF.
std::string encode_line(const nlohmann::json& value);

// The framed bytes of one outgoing voice packet, or nothing (with an ERROR
// log line) when its length is outside 56..=1200.
std::optional<std::string> write_voice_frame(std::string_view packet);
// The same frame appended to `out`; false (with the same ERROR line, `out`
// unchanged) when no frame can carry the packet.
bool append_voice_frame(std::string& out, std::string_view packet);

enum class ReadErrorKind : std::uint8_t {
  invalid_data,    // too long, not UTF-8, a voice frame of a wrong length
  unexpected_eof,  // the stream ended inside a voice frame ("early eof")
  io,              // the transport failed (set by the connection code)
};

struct ReadError {
  ReadErrorKind kind;
  std::string text;
};
struct LineFrame {
  std::string text;  // trimmed, never empty, valid UTF-8
};
struct VoiceFrame {
  std::string packet;  // without marker and length
};
struct EndOfStream {};

using ReadResult = std::variant<LineFrame, VoiceFrame, EndOfStream, ReadError>;

// Splits an incoming byte stream into lines and voice frames.
// Use: feed() what the transport read, then call next() until it returns
// nothing; when the transport reports the end of the stream, call finish().
// After an error result the stream is unusable and the connection ends.
// The decoder never holds more than one read's worth beyond 65537 bytes of a
// single line.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete frame, or nothing when more bytes are needed.
  // Blank lines are skipped. Returns an error as soon as 65537 bytes of a
  // line have arrived without an LF.
  std::optional<ReadResult> next();
  // The stream has ended: the last line without LF, "early eof" inside a
  // voice frame, or EndOfStream. Call next() until it returns nothing first,
  // then finish() until it returns something other than a line.
  ReadResult finish();
  // Bytes held and not yet returned.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::optional<ReadResult> line_result(std::string_view raw);
  void compact();

  std::string buf_;
  std::size_t pos_ = 0;
  // Where the LF search resumes inside the current line (avoids rescans).
  std::size_t scanned_ = 0;
  bool failed_ = false;
};

// Reads one received line as a JSON object. Not JSON, JSON that is not an
// object, or nesting deeper than kMaxJsonDepth all give nothing.
std::optional<nlohmann::json> parse_object_line(std::string_view line);

// The step of the device handshake that needs a JSON message: a line that is
// an object, or the invalid-data error "not a JSON object" /
// "voice frame is not a Syncplay JSON message" (the latter logged at ERROR).
// End of stream and errors pass through.
std::variant<nlohmann::json, EndOfStream, ReadError> check_json_frame(ReadResult frame);

// Leading and trailing Unicode White_Space removed (the text must be UTF-8).
std::string_view trim_unicode(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace hostdesk::syncplay
