#pragma once
// The content of "syncplay-devices.json" and its text form. Reading is strict
// (types, duplicate members) but forgiving per device: one bad entry is
// reported and skipped instead of costing every approval.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hostdesk::syncplay::devices {

struct ApprovedDevice {
  std::string fingerprint;
  std::string public_key;  // base64 of the DER SubjectPublicKeyInfo, as the device sent it
  std::string name;
  std::uint64_t approved_at = 0;  // seconds since 1970
  std::uint64_t last_seen = 0;
  std::string last_username;

  bool operator==(const ApprovedDevice&) const = default;
};

struct DeviceFile {
  std::string server_id;
  std::vector<ApprovedDevice> devices;
  std::string room_salt;

  bool operator==(const DeviceFile&) const = default;
};

// One device entry that was left out while reading, with why.
struct SkippedDevice {
  std::size_t index = 0;
  std::string fingerprint;  // when the entry had a readable one
  std::string error;
};

struct ParsedDeviceFile {
  DeviceFile file;
  std::vector<SkippedDevice> skipped;
};

// Fails (with a reader's text) only when the document as a whole is not a
// device file; bad device entries come back in `skipped`.
Result<ParsedDeviceFile> parse_device_file(std::string_view text);

// Pretty JSON, two spaces per level, members in declared order, no newline
// at the end.
std::string serialize_device_file(const DeviceFile& file);

}  // namespace hostdesk::syncplay::devices
