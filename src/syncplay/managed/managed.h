#pragma once
// Managed-room names: "+", the base name, ":", and a 12-character hash of the
// base name, the room password and this server's salt. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hostdesk::syncplay {

inline constexpr std::size_t kRoomHashChars = 12;
// Longest base name a managed-room name is built from: "+" + 21 + ":" + 12
// makes the longest room name (35 characters), so an issued name is never
// cut by the room join and keeps its hash.
inline constexpr std::size_t kMaxManagedBaseChars = 21;

// (base name, hash) as views into `name`, or nothing when it is not a
// managed-room name.
std::optional<std::pair<std::string_view, std::string_view>> parse_controlled_room(std::string_view name);
// 12 characters of 0-9 and A-F.
std::string room_hash(std::string_view base, std::string_view password, std::string_view salt);
// "+" + base + ":" + hash, the base first cut to 21 characters (the hash is
// computed over the cut base).
std::string controlled_room_name(std::string_view base, std::string_view password, std::string_view salt);
// Whether the password matches the managed-room name (constant-time compare).
bool check_room_password(std::string_view name, std::string_view password, std::string_view salt);
// Whether the first 10 bytes have the form AA-000-000.
bool is_operator_password_form(std::string_view password);

}  // namespace hostdesk::syncplay
