/*
 * Issues and checks managed-room names without storing any passwords. A check takes the base out
 * of the name, computes the hash again with the given password and the salt, and compares it with
 * the hash in the name. Another salt therefore makes the names issued before it fail.
 */
#include "syncplay/managed/managed.h"

#include <string>

#include "syncplay/room/room_crypto.h"
#include "syncplay/room/room_server.h"
#include "syncplay/room/room_text.h"

namespace hostdesk::syncplay {

std::optional<std::pair<std::string_view, std::string_view>> parse_controlled_room(std::string_view name) {
  if (!name.starts_with('+')) return std::nullopt;
  const std::string_view rest = name.substr(1);
  // The last colon separates the hash, so the base may contain colons itself: "+a:b:" and twelve
  // hash characters give the base "a:b".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view base = rest.substr(0, colon);
  const std::string_view hash = rest.substr(colon + 1);
  std::size_t chars = 0;
  // Counts code points, not bytes, and stops at the thirteenth, so a long tail is not scanned to
  // its end.
  for (std::size_t i = 0; i < hash.size();) {
    const char32_t c = next_code_point(hash, i);
    if (c != U'_' && !is_alphanumeric(c)) return std::nullopt;
    if (++chars > kRoomHashChars) return std::nullopt;
  }
  if (chars != kRoomHashChars) return std::nullopt;
  return std::pair{base, hash};
}

// The digests are joined as hex text, not raw bytes, and the order of the parts is fixed. Changing
// either would invalidate the names already issued.
std::string room_hash(std::string_view base, std::string_view password, std::string_view salt) {
  const std::string s = sha256_hex(salt);
  const std::string p = sha256_hex(std::string(base) + s);
  const std::string h = sha1_hex(p + s + std::string(password));
  std::string out = h.substr(0, kRoomHashChars);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string controlled_room_name(std::string_view base, std::string_view password, std::string_view salt) {
  const std::string cut = truncate_chars(base, kMaxManagedBaseChars);
  return "+" + cut + ":" + room_hash(cut, password, salt);
}

bool check_room_password(std::string_view name, std::string_view password, std::string_view salt) {
  const auto parsed = parse_controlled_room(name);
  if (!parsed) return false;
  return constant_time_equal(room_hash(parsed->first, password, salt), parsed->second);
}

bool is_operator_password_form(std::string_view pw) {
  // The length check must come first, since the fixed positions up to 9 are read without further
  // checks.
  if (pw.size() < 10) return false;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return upper(pw[0]) && upper(pw[1]) && pw[2] == '-' && digit(pw[3]) && digit(pw[4]) && digit(pw[5]) &&
         pw[6] == '-' && digit(pw[7]) && digit(pw[8]) && digit(pw[9]);
}

}  // namespace hostdesk::syncplay
