/*
 * Supplies the table of outside service addresses. program_endpoints returns the public table
 * unless the build honours test endpoints and the variable names a file; parse_endpoints then lays
 * that file's entries over a copy of the base table. Most names are found through kSlots, while
 * three keys hold plain strings and are handled apart. The first fault ends the parse with an
 * error, so a half-replaced table is never handed out.
 */
#include "config/endpoints.h"

#include <fmt/format.h>

#include <cstdlib>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"

namespace hostdesk::config {

namespace {

constexpr std::string_view kTarget = "config::endpoints";

Endpoints make_public() {
  Endpoints e;
  e.jellyfin_download = {std::string(kJellyfinDownloadBase), std::nullopt};
  e.plex_account = {"https://plex.tv", std::nullopt};
  e.duckdns = {"https://www.duckdns.org", std::nullopt};
  e.doh_google = {"https://dns.google", std::nullopt};
  e.doh_cloudflare = {"https://cloudflare-dns.com", std::nullopt};
  e.acme_production = {"https://acme-v02.api.letsencrypt.org/directory", std::nullopt};
  e.acme_staging = {"https://acme-staging-v02.api.letsencrypt.org/directory", std::nullopt};
  e.release_feed = {"https://corvanithhostdesk.org/releases/latest.json", std::nullopt};
  return e;
}

struct Slot {
  std::string_view name;
  Endpoint Endpoints::*member;
};

// Ties each JSON name to the member it fills. A new Endpoint member needs a row here, or
// parse_endpoints refuses its name as unknown.
constexpr Slot kSlots[] = {
    {"jellyfin_download", &Endpoints::jellyfin_download},
    {"plex_account", &Endpoints::plex_account},
    {"duckdns", &Endpoints::duckdns},
    {"doh_google", &Endpoints::doh_google},
    {"doh_cloudflare", &Endpoints::doh_cloudflare},
    {"acme_production", &Endpoints::acme_production},
    {"acme_staging", &Endpoints::acme_staging},
    {"release_feed", &Endpoints::release_feed},
};
constexpr std::string_view kManifestKey = "jellyfin_manifest";
constexpr std::string_view kReleaseKeyKey = "release_key";
constexpr std::string_view kMarkerKey = "managed_by_marker";

Result<Endpoint> read_entry(const platform::json::Reader& top, std::string_view key) {
  auto entry = top.get_object(key);
  if (!entry) return fail(entry.error());
  // Field names are checked before values are read, so a misspelt "ca_file" is reported instead of
  // quietly leaving the system's roots in use.
  for (const auto& [name, value] : entry->value().items()) {
    (void)value;
    if (name != "base" && name != "ca_file") return fail(entry->locate(fmt::format("unknown field `{}`", name), name));
  }
  auto base = entry->get_string("base");
  if (!base) return fail(base.error());
  if (!base->starts_with("https://") && !base->starts_with("http://"))
    return fail(fmt::format("`{}` is not an http or https address", key));
  auto ca = entry->get_opt_string("ca_file");
  if (!ca) return fail(ca.error());
  return Endpoint{std::move(*base), std::move(*ca)};
}

}  // namespace

const Endpoints& public_endpoints() {
  // Built on the first call, once even when threads race for it, and the reference stays valid
  // until the program exits.
  static const Endpoints table = make_public();
  return table;
}

Result<Endpoints> parse_endpoints(std::string_view text, const Endpoints& base) {
  platform::json::ParseOptions opts;
  // A name given twice is an error, so there is no question of which entry wins.
  opts.reject_duplicate_keys = true;
  auto doc = platform::json::parse(text, opts);
  if (!doc) return fail(doc.error());
  auto top = platform::json::Reader::of(*doc);
  if (!top) return fail(top.error());
  Endpoints out = base;
  for (const auto& [name, value] : doc->items()) {
    (void)value;
    if (name == kManifestKey) {
      auto path = top->get_string(kManifestKey);
      if (!path) return fail(path.error());
      // Stored as text only; the file isn't opened here, so a wrong path doesn't show up at this
      // point.
      out.jellyfin_manifest = std::move(*path);
      continue;
    }
    if (name == kReleaseKeyKey) {
      auto key = top->get_string(kReleaseKeyKey);
      if (!key) return fail(key.error());
      out.release_key = std::move(*key);
      continue;
    }
    if (name == kMarkerKey) {
      auto path = top->get_string(kMarkerKey);
      if (!path) return fail(path.error());
      out.managed_by_marker = std::move(*path);
      continue;
    }
    const Slot* slot = nullptr;
    for (const auto& s : kSlots)
      if (s.name == name) slot = &s;
    if (slot == nullptr) return fail(fmt::format("unknown endpoint `{}`", name));
    auto entry = read_entry(*top, slot->name);
    if (!entry) return fail(entry.error());
    // The member pointer selects the field, so "duckdns" sets out.duckdns. The entry is replaced
    // whole: without "ca_file" the base's trust file goes too.
    out.*(slot->member) = std::move(*entry);
  }
  return out;
}

bool test_endpoints_honoured() {
#ifdef HOSTDESK_TEST_ENDPOINTS
  return true;
#else
  return false;
#endif
}

Result<Endpoints> program_endpoints() {
  // Tested first, so a build that doesn't honour the variable never looks at it.
  if (!test_endpoints_honoured()) return public_endpoints();
  const char* file = std::getenv(std::string(kTestEndpointsVariable).c_str());
  // A variable set to an empty text counts as unset.
  if (file == nullptr || *file == '\0') return public_endpoints();
  auto text = platform::fs::read_text_file(file);
  if (!text) return fail(fmt::format("test endpoints file {}: {}", file, text.error()));
  auto table = parse_endpoints(*text);
  if (!table) return fail(fmt::format("test endpoints file {}: {}", file, table.error()));
  log::warn(kTarget, "outside services replaced by a test endpoints file", {{"file", file}});
  return table;
}

}  // namespace hostdesk::config
