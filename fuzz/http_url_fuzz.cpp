// Feeds arbitrary bytes to the URL toolkit's decoders: percent escapes, form
// bodies and query strings. What they accept must be valid UTF-8 and must
// come back unchanged through the matching encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/url.h"
#include "platform/utf8.h"

namespace http = hostdesk::platform::http;

namespace {

void check_decoded(std::string_view in, bool plus_is_space) {
  const auto decoded = http::percent_decode(in, plus_is_space);
  if (!decoded) return;
  if (!hostdesk::platform::is_valid_utf8(*decoded)) std::abort();
  const std::string encoded = plus_is_space ? http::form_encode(*decoded) : http::percent_encode(*decoded);
  const auto again = http::percent_decode(encoded, plus_is_space);
  if (!again || *again != *decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_decoded(text, false);
  check_decoded(text, true);

  if (auto pairs = http::parse_form(text)) {
    for (const auto& [k, v] : *pairs)
      if (!hostdesk::platform::is_valid_utf8(k) || !hostdesk::platform::is_valid_utf8(v)) std::abort();
    const auto again = http::parse_form(http::form_encode(*pairs));
    if (!again || *again != *pairs) std::abort();
  }

  auto query = http::read_query(text, {{"token", true}, {"t"}, {"name"}});
  if (query) {
    if (!query->contains("token")) std::abort();
    for (const auto& [k, v] : *query)
      if (k != "token" && k != "t" && k != "name") std::abort();
  } else if (!query.error().starts_with("Failed to deserialize query string: ")) {
    std::abort();
  }
  return 0;
}
