#pragma once
// Small text helpers of the device code: Unicode-aware trimming and the
// cleaning of device names.

#include <string>
#include <string_view>

namespace hostdesk::syncplay::devices {

// Trims Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Drops control characters (C0, DEL, C1) and invalid bytes, keeps at most
// 60 characters, trims white space; "Unnamed device" when nothing is left.
std::string clean_device_name(std::string_view name);

}  // namespace hostdesk::syncplay::devices
