#pragma once
// The release feed's one document and the text its signature covers.
//
// The feed is a JSON object (strict: no duplicate keys, at most 64 levels):
//
//   {"version": "2.2.0", "notes": "What changed" | null,
//    "url": "https://.../CorvanithHostdesk-2.2.0-x86_64.AppImage",
//    "size": 104857600, "sha256": "<64 lower-case hex digits>",
//    "signature": "<base64 of the 64-byte Ed25519 signature>"}
//
// "notes" may be missing; every other member is required and typed as shown.
// The signature covers signed_text(): the version, the package kind and the
// machine the file is for, its size and its digest, so a copy accepts only a
// file made for its own kind and machine, and an old release cannot be
// offered again under a new version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"

namespace hostdesk::updates {

// The first line of every signed text.
inline constexpr std::string_view kSignedTextDomain = "CorvanithHostdesk release v1";
// Feed documents longer than this are refused.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;

// A version of dot-separated decimal numbers ("2.10.0"), compared number by
// number; a missing trailing number counts as 0 (2.1 == 2.1.0).
struct Version {
  std::vector<std::uint64_t> parts;
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
// Fails with "unparsable version \"<text>\"" for anything but 1 to 16
// numbers of 1 to 9 digits each, separated by single dots.
Result<Version> parse_version(std::string_view text);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;         // 64 lower-case hex digits
  platform::Bytes signature;  // 64 bytes
};

// The feed document, checked for form only (the signature is checked by
// verify_release). Failure texts say what is wrong and where.
Result<Release> parse_feed(std::string_view text);

// The text the release's signature covers, each line ending in "\n":
//   CorvanithHostdesk release v1
//   version=<version>
//   kind=<package kind>
//   machine=<machine>
//   size=<size in decimal>
//   sha256=<hex digest>
std::string signed_text(const Release& release, std::string_view kind, std::string_view machine);

// True when the signature covers this release for this kind and machine
// under `public_key` (32 raw bytes).
bool verify_release(const Release& release, std::string_view kind, std::string_view machine,
                    platform::ByteView public_key);

}  // namespace hostdesk::updates
