#pragma once
// Every outside service's base address and the trust file its client uses,
// in one table. The public defaults are the services themselves, trusting the
// system's roots. Code that calls an outside service takes its entry from
// the table it is given (App has it in `AppOptions::endpoints`), never from a
// literal of its own, so tests point every call at a loopback stand-in:
//
//   AppOptions options;
//   options.endpoints.duckdns = {stand_in.url(), ca.ca_file()};
//
// The real program starts from `program_endpoints()`: the public table, or,
// in builds made with the CMake option HOSTDESK_TESTS (the debug and asan
// presets), a replacement read from the JSON file named by
// CORVANITHHOSTDESK_TEST_ENDPOINTS when that variable is set. Release builds
// ignore the variable entirely, since a replaced table also replaces the
// pinned Jellyfin digests. The file holds an object with any of the entry
// names below; each entry replaces the public one:
//
//   {"duckdns": {"base": "https://127.0.0.1:4431", "ca_file": "/tmp/x/ca.pem"},
//    "jellyfin_manifest": "/tmp/x/manifest.json"}
//
// An entry is an object with "base" (required) and "ca_file" (optional);
// "jellyfin_manifest" is the path of a file whose text replaces the built-in
// Jellyfin install manifest; "release_key" (base64 of an Ed25519 public key's
// 32 bytes) replaces the key that update releases are signed with;
// "managed_by_marker" is the path of a file read in place of the package
// manager's marker (/usr/lib/corvanithhostdesk/managed-by). Unknown
// names are an error, so a misspelt entry never leaves a test talking to the
// real service.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::config {

inline constexpr std::string_view kTestEndpointsVariable = "CORVANITHHOSTDESK_TEST_ENDPOINTS";

struct Endpoint {
  // Scheme, host and optional port; for the ACME directories and the release
  // feed the full address of the document.
  std::string base;
  // Trust only the roots in this PEM file; unset = the system's roots.
  std::optional<std::string> ca_file;
  bool operator==(const Endpoint&) const = default;
};

struct Endpoints {
  // Jellyfin's download server: the artifact addresses of the built-in
  // manifest start with this base.
  Endpoint jellyfin_download;
  // A file whose text replaces the built-in install manifest (tests only).
  std::optional<std::string> jellyfin_manifest;
  Endpoint plex_account;
  Endpoint duckdns;
  // DNS-over-HTTPS JSON resolvers (paths "/resolve" and "/dns-query").
  Endpoint doh_google;
  Endpoint doh_cloudflare;
  Endpoint acme_production;
  Endpoint acme_staging;
  // The release feed: the full address of its one JSON document.
  Endpoint release_feed;
  // A key of its own for the releases (tests only); unset = the built-in key.
  std::optional<std::string> release_key;
  // A file read in place of the package manager's marker (tests only).
  std::optional<std::string> managed_by_marker;
  bool operator==(const Endpoints&) const = default;
};

// The public services, trusting the system's roots.
const Endpoints& public_endpoints();

// Public base of Jellyfin's download server (the built-in manifest's host).
inline constexpr std::string_view kJellyfinDownloadBase = "https://repo.jellyfin.org";

// Reads a replacement file's text over `base`: entries named in it replace
// those of `base`, the others stay. Failure texts name the file's fault.
Result<Endpoints> parse_endpoints(std::string_view text, const Endpoints& base = public_endpoints());

// True in builds that honour CORVANITHHOSTDESK_TEST_ENDPOINTS.
bool test_endpoints_honoured();

// The program's table: the public one, or in test builds the replacement
// named by CORVANITHHOSTDESK_TEST_ENDPOINTS (logged at warn). A file that
// cannot be read or parsed is a failure ("test endpoints file <path>: ..."),
// never a silent fall-back to the public services.
Result<Endpoints> program_endpoints();

}  // namespace hostdesk::config
