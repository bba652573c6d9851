/*
 * Turns the release feed into a Release and tests its signature. parse_feed checks size and form
 * and stops at the first member that fails; verify_release rebuilds the signed text through
 * signed_text and checks the signature over it. A Release fresh from parse_feed therefore has a
 * well-formed signature that nobody has tested yet.
 */
#include "updates/release.h"

#include <fmt/format.h>

#include "platform/crypto/ed25519.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/json_reader.h"

namespace hostdesk::updates {

namespace {

constexpr std::size_t kMaxVersionParts = 16;
// Keeps a part at 999999999 or less, so the sum in parse_version cannot overflow 64 bits.
constexpr std::size_t kMaxPartDigits = 9;
constexpr std::size_t kSha256HexDigits = 64;

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  const std::size_t n = std::max(parts.size(), other.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < parts.size() ? parts[i] : 0;
    const std::uint64_t b = i < other.parts.size() ? other.parts[i] : 0;
    // The first difference decides: 2.10 is newer than 2.9 because 10 > 9, although as text it
    // would sort lower.
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("unparsable version \"{}\"", text)); };
  Version v;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    std::uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
      if (++digits > kMaxPartDigits) return bad();
    }
    // Catches empty text, a leading dot, "2..1" and "2.", since a number must follow every dot.
    if (digits == 0) return bad();
    v.parts.push_back(n);
    if (v.parts.size() > kMaxVersionParts) return bad();
    if (i == text.size()) return v;
    if (text[i] != '.') return bad();
    ++i;
  }
}

Result<Release> parse_feed(std::string_view text) {
  if (text.size() > kMaxFeedBytes) return fail(fmt::format("the release feed is larger than {} bytes", kMaxFeedBytes));
  platform::json::ParseOptions opts;
  opts.reject_duplicate_keys = true;
  auto doc = platform::json::parse(text, opts);
  if (!doc) return fail("the release feed is not valid JSON: " + doc.error());
  auto top = platform::json::Reader::of(*doc);
  if (!top) return fail("the release feed is not a JSON object: " + top.error());
  Release r;
  auto version = top->get_string("version");
  if (!version) return fail(version.error());
  // Parsed only as a check. The text is kept as written because the signature covers it: "2.1" and
  // "2.1.0" compare equal but give different signed texts.
  if (auto parsed = parse_version(*version); !parsed) return fail(parsed.error());
  r.version = std::move(*version);
  auto notes = top->get_opt_string("notes");
  if (!notes) return fail(notes.error());
  r.notes = std::move(*notes);
  auto url = top->get_string("url");
  if (!url) return fail(url.error());
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return fail(top->locate("not an http or https address", "url"));
  r.url = std::move(*url);
  auto size = top->get_u64("size");
  if (!size) return fail(size.error());
  r.size = *size;
  auto sha = top->get_string("sha256");
  if (!sha) return fail(sha.error());
  // A single letter case gives each digest one spelling, which matters because replace_program
  // compares it as text.
  if (sha->size() != kSha256HexDigits || !is_lower_hex(*sha))
    return fail(top->locate("not 64 lower-case hexadecimal digits", "sha256"));
  r.sha256 = std::move(*sha);
  auto sig = top->get_string("signature");
  if (!sig) return fail(sig.error());
  auto raw = platform::base64_decode(*sig);
  if (!raw) return fail(top->locate("not base64: " + raw.error(), "signature"));
  if (raw->size() != platform::crypto::kEd25519SignatureBytes)
    return fail(top->locate(fmt::format("not {} bytes long", platform::crypto::kEd25519SignatureBytes), "signature"));
  r.signature = std::move(*raw);
  return r;
}

std::string signed_text(const Release& release, std::string_view kind, std::string_view machine) {
  // The order and every byte count, so a change here makes existing signatures fail. The url and
  // the notes are not covered; the file is tied to the signature by its size and digest.
  return fmt::format("{}\nversion={}\nkind={}\nmachine={}\nsize={}\nsha256={}\n", kSignedTextDomain,
                     release.version, kind, machine, release.size, release.sha256);
}

bool verify_release(const Release& release, std::string_view kind, std::string_view machine,
                    platform::ByteView public_key) {
  // The kind and machine come from the caller and not from the feed, so a release signed for
  // another machine yields a different text here and does not verify.
  const std::string text = signed_text(release, kind, machine);
  return platform::crypto::ed25519_verify(public_key, platform::as_bytes(text), release.signature);
}

}  // namespace hostdesk::updates
