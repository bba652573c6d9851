#pragma once
// Percent-encoding, form-encoded pairs and query strings.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace hostdesk::platform::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes; with `plus_is_space` also '+' (form encoding). Fails
// on a broken escape or when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space = false);

// Escapes everything except the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view in);

// Form encoding (application/x-www-form-urlencoded): like percent_encode, with
// spaces as '+'.
std::string form_encode(std::string_view in);
std::string form_encode(const Pairs& pairs);

// Splits "a=1&b=2" into decoded pairs, in order. Empty pieces are skipped; a
// piece without '=' has an empty value. Fails on bad escapes or non-UTF-8.
Result<Pairs> parse_form(std::string_view text);

struct QueryField {
  std::string_view name;
  bool required = false;
};

// Reads the named keys of a query string, each at most once; other keys are
// ignored. Failures carry the toolkit's 400 text ("Failed to deserialize
// query string: missing field `token`", "... duplicate field `t`").
Result<std::map<std::string, std::string, std::less<>>> read_query(std::string_view query,
                                                                   std::initializer_list<QueryField> fields);

}  // namespace hostdesk::platform::http
