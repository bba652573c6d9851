#include "config/strict_json.h"

#include <fmt/format.h>

namespace hostdesk::config {

namespace {

struct TooDeep {};

// "[json.exception.parse_error.101] parse error at line 1, column 3: syntax
// error while parsing value - invalid literal; last read: 'tru'" becomes
// "parse error at line 1, column 3: syntax error while parsing value -
// invalid literal": the quoted input may hold a password.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (const auto close = text.find("] ");
      text.starts_with("[json.exception.") && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  if (const auto last = text.find("; last read:"); last != std::string_view::npos)
    text = text.substr(0, last);
  return std::string(text);
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark precedes the document");
  try {
    // The callback sees the nesting depth when a container opens; throwing
    // from it stops the parse before the tree gets deep.
    nlohmann::json::parser_callback_t depth_check = [](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        throw TooDeep{};
      }
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), depth_check, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return fail(fmt::format("the document nests deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return fail(describe(e));
  }
}

}  // namespace hostdesk::config
