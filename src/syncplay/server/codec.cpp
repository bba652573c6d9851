/*
 * Splits received bytes into text lines and voice packets, turns lines into JSON objects, and
 * builds the outgoing bytes of both kinds. feed() appends to a buffer that next() and finish()
 * consume by moving a read position, with a second position marking how far the LF search got. The
 * first format error sets a flag that stops all further decoding. Lines are checked for UTF-8
 * before trimming, since the trimming code decodes without checking.
 */
#include "syncplay/server/codec.h"

#include <fmt/format.h>

#include <cstring>

#include "logging/log.h"

namespace hostdesk::syncplay {

namespace {

constexpr std::string_view kLogTarget = "syncplay::server";

// Decodes one code point at `i` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte alone gives the length, which holds only for valid UTF-8. For E2 80 83, n is 3
  // and the bits build up as 0x02, 0x80, 0x2003, which is_white_space accepts.
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Nesting depth of arrays and objects, outside strings; stops counting once
// the limit is passed. The text may be any bytes.
bool nesting_within(std::string_view s, int limit) {
  // Counts on the raw text, so parse_object_line can refuse a deep line before any JSON value is
  // built.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so the quote in \" does not end the string and brackets after it
        // are still not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // Stray closers can take the depth below zero; such text passes here and the JSON parser
      // rejects it.
      --depth;
    }
  }
  return true;
}

ReadError invalid(std::string text) { return ReadError{ReadErrorKind::invalid_data, std::move(text)}; }

}  // namespace

std::string encode_line(const nlohmann::json& value) {
  // Strings the program builds are valid UTF-8; replace guards against any
  // that are not instead of throwing.
  std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "\r\n";
  return out;
}

bool append_voice_frame(std::string& out, std::string_view packet) {
  // Checked before anything is written, which keeps `out` unchanged on refusal, and the upper
  // limit means the length fits in two bytes.
  if (packet.size() < kMinVoicePacketBytes || packet.size() > kMaxVoicePacketBytes) {
    log::error(kLogTarget,
               fmt::format("voice relay refused to write a frame whose size is outside {}..={}",
                           kMinVoicePacketBytes, kMaxVoicePacketBytes),
               {{"bytes", packet.size()}});
    return false;
  }
  out.push_back(static_cast<char>(kVoiceFrameMarker));
  // High byte first: a packet of 1200 bytes is 0x04B0, so 04 and then B0 follow the marker.
  out.push_back(static_cast<char>((packet.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(packet.size() & 0xFF));
  out.append(packet);
  return true;
}

std::optional<std::string> write_voice_frame(std::string_view packet) {
  std::string out;
  out.reserve(packet.size() + 3);
  if (!append_voice_frame(out, packet)) return std::nullopt;
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. Lone
    // continuation bytes and anything above F4 end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte's range depends on the lead byte. The raised lower bounds for E0 and
      // F0 exclude overlong forms, and the F4 bound stops at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Needs valid UTF-8 and returns a view into `s`, so the result lives no longer than the caller's
// bytes. Text of nothing but white space gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t len = decode_at(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_at(s, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void FrameDecoder::feed(std::string_view bytes) {
  if (failed_) return;
  compact();
  buf_.append(bytes);
}

void FrameDecoder::compact() {
  // Drop consumed bytes once they are the larger part, so the buffer stays
  // near one line plus one read and appends stay amortised O(1).
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    // The search position moves with the data: with 100 bytes held, 60 consumed and 100 searched,
    // 40 bytes remain and all 40 count as searched. The min keeps the unsigned value from
    // wrapping.
    scanned_ -= std::min(scanned_, pos_);
    pos_ = 0;
  }
}

// An empty result means a blank line, not a need for more bytes, so next() carries on with its
// loop. The text is copied out because `raw` points into buf_.
std::optional<ReadResult> FrameDecoder::line_result(std::string_view raw) {
  if (!valid_utf8(raw)) {
    failed_ = true;
    return invalid("stream did not contain valid UTF-8");
  }
  const std::string_view text = trim_unicode(raw);
  if (text.empty()) return std::nullopt;  // blank line: skipped
  return LineFrame{std::string(text)};
}

std::optional<ReadResult> FrameDecoder::next() {
  while (!failed_) {
    const std::size_t avail = buf_.size() - pos_;
    if (avail == 0) {
      // Everything was taken: an idle connection holds no buffer.
      std::string().swap(buf_);
      pos_ = 0;
      scanned_ = 0;
      return std::nullopt;
    }
    // The kind of frame is decided by its first byte alone; the same byte further inside a line is
    // ordinary text.
    if (static_cast<unsigned char>(buf_[pos_]) == kVoiceFrameMarker) {
      if (avail < 3) return std::nullopt;
      const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(buf_[pos_ + 1])) << 8) |
                              static_cast<unsigned char>(buf_[pos_ + 2]);
      // The length is judged as soon as the three header bytes are there, so a bad one fails
      // without waiting for the packet. With 04 B0 the frame is complete at 1203 bytes.
      if (len < kMinVoicePacketBytes || len > kMaxVoicePacketBytes) {
        failed_ = true;
        return invalid(fmt::format("voice frame length {} is outside {}..={} on the Syncplay connection", len,
                                   kMinVoicePacketBytes, kMaxVoicePacketBytes));
      }
      if (avail < 3 + len) return std::nullopt;
      VoiceFrame frame{buf_.substr(pos_ + 3, len)};
      pos_ += 3 + len;
      scanned_ = pos_;
      return frame;
    }
    // A line: search for LF from where the last search stopped.
    std::size_t from = std::max(scanned_, pos_);
    const char* base = buf_.data();
    const void* hit = std::memchr(base + from, '\n', buf_.size() - from);
    if (hit == nullptr) {
      // The next call searches only bytes that arrive later, so a line coming in small pieces is
      // not scanned from its start each time.
      scanned_ = buf_.size();
      if (buf_.size() - pos_ > kMaxLineBytes) {
        failed_ = true;
        return invalid("line too long");
      }
      return std::nullopt;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // Counts the LF, so the longest accepted line is 65535 bytes plus LF.
    const std::size_t line_len = lf - pos_ + 1;
    if (line_len > kMaxLineBytes) {
      failed_ = true;
      return invalid("line too long");
    }
    const std::string_view raw(base + pos_, line_len);
    pos_ = lf + 1;
    scanned_ = pos_;
    if (auto r = line_result(raw)) return r;
    // blank line: go on with the next frame
  }
  return std::nullopt;
}

ReadResult FrameDecoder::finish() {
  // The error was already returned once, so later calls report a plain end of stream.
  if (failed_) return EndOfStream{};
  while (buf_.size() > pos_) {
    // next() has taken every whole voice frame, so a marker here starts one that was cut off.
    if (static_cast<unsigned char>(buf_[pos_]) == kVoiceFrameMarker) {
      failed_ = true;
      return ReadError{ReadErrorKind::unexpected_eof, "early eof"};
    }
    // A last line without LF (next() has taken every complete one).
    const std::string_view raw(buf_.data() + pos_, buf_.size() - pos_);
    pos_ = buf_.size();
    scanned_ = pos_;
    if (raw.size() > kMaxLineBytes) {
      failed_ = true;
      return invalid("line too long");
    }
    // A blank rest gives no result; the loop then finds nothing left and the end of the stream is
    // reported.
    if (auto r = line_result(raw)) return std::move(*r);
  }
  return EndOfStream{};
}

std::optional<nlohmann::json> parse_object_line(std::string_view line) {
  if (!nesting_within(line, kMaxJsonDepth)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line
  // tests.
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::variant<nlohmann::json, EndOfStream, ReadError> check_json_frame(ReadResult frame) {
  if (auto* line = std::get_if<LineFrame>(&frame)) {
    if (auto obj = parse_object_line(line->text)) return std::move(*obj);
    return invalid("not a JSON object");
  }
  if (std::holds_alternative<VoiceFrame>(frame)) {
    log::error(kLogTarget, "voice relay received a frame where a Syncplay JSON message was required");
    return invalid("voice frame is not a Syncplay JSON message");
  }
  if (auto* err = std::get_if<ReadError>(&frame)) return std::move(*err);
  return EndOfStream{};
}

}  // namespace hostdesk::syncplay
