#include "config/strict_json.h"

#include <fmt/format.h>

#include "platform/json.h"

namespace hostdesk::config {

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; a file of ours
  // never has one, so it marks a document written by something else.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark precedes the document");
  platform::json::ParseOptions options;
  options.max_depth = kMaxJsonDepth;
  auto doc = platform::json::parse(text, options);
  if (doc) return doc;
  // "...; last read: 'tru'" quotes the input, which may hold a password.
  std::string error = std::move(doc.error());
  if (const auto last = error.find("; last read:"); last != std::string::npos) error.resize(last);
  return fail(std::move(error));
}

}  // namespace hostdesk::config
