/*
 * Converts bytes to base64, base64url and hex text and back. The public base64 functions only pick
 * an alphabet and a padding rule for one shared encoder and decoder, so a change there reaches
 * both forms. The decoding tables are derived from the encoding alphabets on first use, which
 * keeps the two directions in step.
 */
#include "platform/encoding.h"

#include <array>

namespace hostdesk::platform {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first; a
// remainder of one or two bytes is filled up with zero bits. The single byte 0x41 gives the
// indexes 16 and 16, so "QQ", then "==" if padded. Empty input gives an empty string.
std::string encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t n = data[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps a byte value to its index in the alphabet, or to -1 when it is not there, as for '='.
std::array<int, 256> reverse(std::string_view alphabet) {
  std::array<int, 256> r{};
  r.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    r[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return r;
}

Result<Bytes> decode(std::string_view text, const std::array<int, 256>& rev, bool padded) {
  std::size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are cut off; a third one, or one inside the text, stays and fails as an
    // invalid character.
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // A single character left over carries 6 bits, too few for a byte.
    return fail("invalid base64 length");
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return fail("invalid base64 character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the 0, 2 or 4 bits not yet written, so that acc ends as the unused tail: "QR=="
      // yields 0x41 but leaves 0001 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or the text is not the canonical encoding.
  if (acc != 0) return fail("invalid base64 trailing bits");
  return out;
}

// The local static is built once, even when threads make the first call together.
const std::array<int, 256>& std_reverse() {
  static const auto r = reverse(kStd);
  return r;
}
const std::array<int, 256>& url_reverse() {
  static const auto r = reverse(kUrl);
  return r;
}

std::string hex(ByteView data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStd, true); }
Result<Bytes> base64_decode(std::string_view text) { return decode(text, std_reverse(), true); }
std::string base64url_encode(ByteView data) { return encode(data, kUrl, false); }
Result<Bytes> base64url_decode(std::string_view text) { return decode(text, url_reverse(), false); }

std::string hex_encode(ByteView data) { return hex(data, "0123456789abcdef"); }
std::string hex_encode_upper(ByteView data) { return hex(data, "0123456789ABCDEF"); }

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    // Checked before the digits are combined, since -1 would spoil the byte.
    if (hi < 0 || lo < 0) return fail("invalid hex character");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace hostdesk::platform
