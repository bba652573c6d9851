/*
 * Turns JSON text from an ACME server into typed records, and a Retry-After value into a wait.
 * Each parse_ function goes through parse_with, which calls parse_document and hands the tree to a
 * reader; the readers are built from small helpers that check presence, type and status. The first
 * problem found stops the reading and comes back as a failure naming the document and member, so a
 * caller gets a complete record or none. directory_json goes the other way, and its output can be
 * read again by read_directory. The functions share no mutable state and can be called in any
 * order.
 */
#include "net/acme/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "platform/utf8.h"

namespace hostdesk::net::acme {

namespace {

using platform::json::Json;

// Every status a document of this kind may carry.
constexpr std::array kOrderStatuses{"pending", "ready", "processing", "valid", "invalid"};
constexpr std::array kAuthorizationStatuses{"pending",     "valid",   "invalid",
                                            "deactivated", "expired", "revoked"};
constexpr std::array kChallengeStatuses{"pending", "processing", "valid", "invalid"};
constexpr std::array kAccountStatuses{"valid", "deactivated", "revoked"};

// Words for the error messages, article included. The default branch covers the several numeric
// kinds that the JSON library keeps apart.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return "a number";
  }
}

std::string wrong_type(std::string_view what, std::string_view key, std::string_view expected,
                       const Json& v) {
  return fmt::format("{} member \"{}\" is {}, expected {}", what, key, type_name(v), expected);
}

// The returned pointer is just the address of the argument; callers use the result as a check and
// go on reading from v itself.
Result<const Json*> object_of(const Json& v, std::string_view what) {
  if (!v.is_object()) return fail(fmt::format("{} is {}, expected an object", what, type_name(v)));
  return &v;
}

// Gives a pointer into obj, valid while obj lives unchanged. A member holding JSON null gives a
// non-null pointer, so callers that treat null as missing must also test is_null().
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> required_string(const Json& obj, std::string_view what, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return fail(fmt::format("{} has no \"{}\"", what, key));
  if (!m->is_string()) return fail(wrong_type(what, key, "a string", *m));
  return m->get<std::string>();
}

// Missing and null both give none.
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view what,
                                                   std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || m->is_null()) return std::optional<std::string>{};
  if (!m->is_string()) return fail(wrong_type(what, key, "a string", *m));
  return std::optional<std::string>(m->get<std::string>());
}

// Accepts just the listed words, compared exactly and with case. An unlisted status fails the
// whole document, so a new status has to be added to the matching array before it can be read.
template <std::size_t N>
Result<std::string> status_of(const Json& obj, std::string_view what,
                              const std::array<const char*, N>& allowed) {
  auto s = required_string(obj, what, "status");
  if (!s) return s;
  for (const char* a : allowed)
    if (*s == a) return s;
  return fail(fmt::format("{} has the unknown status \"{}\"", what, *s));
}

Result<Identifier> read_identifier(const Json& v, std::string_view what) {
  auto obj = object_of(v, what);
  if (!obj) return fail(obj.error());
  auto type = required_string(v, what, "type");
  if (!type) return fail(type.error());
  auto value = required_string(v, what, "value");
  if (!value) return fail(value.error());
  return Identifier{std::move(*type), std::move(*value)};
}

// Missing and null give none, but a member that is present and malformed is an error, which also
// fails the order or challenge around it.
Result<std::optional<Problem>> optional_problem(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || m->is_null()) return std::optional<Problem>{};
  auto p = read_problem(*m);
  if (!p) return fail(p.error());
  return std::optional<Problem>(std::move(*p));
}

// The level is 0 for the outer problem and 1 for its subproblems, which bounds the recursion to
// two levels. At level 1 even an empty "subproblems" array is refused, while a null one counts as
// absent.
Result<Problem> read_problem_at(const Json& v, int level) {
  auto obj = object_of(v, "problem document");
  if (!obj) return fail(obj.error());
  Problem p;
  auto type = optional_string(v, "problem document", "type");
  if (!type) return fail(type.error());
  p.type = std::move(*type);
  auto detail = optional_string(v, "problem document", "detail");
  if (!detail) return fail(detail.error());
  p.detail = std::move(*detail);
  if (const Json* subs = member(v, "subproblems"); subs && !subs->is_null()) {
    if (!subs->is_array()) return fail(wrong_type("problem document", "subproblems", "an array", *subs));
    // Subproblems of subproblems are not part of the format.
    if (level > 0) return fail("problem document has nested subproblems");
    for (const auto& s : *subs) {
      auto sp = read_problem_at(s, level + 1);
      if (!sp) return fail(sp.error());
      p.subproblems.push_back(std::move(*sp));
    }
  }
  return p;
}

// T appears only in the return type and cannot be deduced, so callers name it. The parsed tree
// dies when this returns, so a reader must copy what it keeps and not hold pointers into it.
template <class T, class F>
Result<T> parse_with(std::string_view body, F read) {
  auto doc = parse_document(body);
  if (!doc) return fail(doc.error());
  return read(*doc);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first, because the indexing after it relies on exactly 29 characters. In
  // the example above the day is at 5, the month at 8, the year at 12, the hour at 17, the minute
  // at 20 and the second at 23. The weekday name is not compared with the date.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  // Succeeds only when the number takes up all len characters: "06" gives 6, while "6 " stops
  // after one character and gives none.
  const auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    const char* b = s.data() + at;
    auto r = std::from_chars(b, b + len, v);
    if (r.ec != std::errc{} || r.ptr != b + len) return std::nullopt;
    return v;
  };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  // Stays -1 when no name matches, which the range check below turns into none. The index counts
  // from 0, as tm_mon does, so "Nov" gives 10.
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (!day || !year || !hour || !minute || !second || month < 0 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::tm tm{};
  // tm_year counts from 1900, so 1994 is stored as 94.
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, whereas mktime would shift the result by the machine's time
  // zone. The example above gives 784111777.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Longer waits are cut to this (a year), so the wait never overflows a clock.
constexpr std::int64_t kLongestRetryAfter = 365LL * 24 * 3600;

}  // namespace

// Absent parts are left out. Detail "bad", type "t" and one subproblem with detail "x" give "API
// error: bad (t): 1 subproblems: API error: x".
std::string render_problem(const Problem& problem) {
  std::string out = "API error";
  if (problem.detail) out += ": " + *problem.detail;
  if (problem.type) out += " (" + *problem.type + ")";
  if (!problem.subproblems.empty()) {
    out += fmt::format(": {} subproblems: ", problem.subproblems.size());
    for (std::size_t i = 0; i < problem.subproblems.size(); ++i) {
      if (i) out += ", ";
      out += render_problem(problem.subproblems[i]);
    }
  }
  return out;
}

Result<Json> parse_document(std::string_view body) {
  platform::json::ParseOptions options;
  // With a repeated key, which value counts would depend on the parser, so such a document is
  // refused outright.
  options.reject_duplicate_keys = true;
  options.max_depth = platform::json::kMaxDepth;
  auto doc = platform::json::parse(body, options);
  // The reader's text may quote bytes of the input, which need not be UTF-8.
  if (!doc) return fail("unreadable document from the ACME server: " + platform::lossy_utf8(doc.error()));
  return doc;
}

// Entry point for a value that is already parsed; it starts the nesting count at 0. parse_problem
// and optional_problem both come through here.
Result<Problem> read_problem(const Json& value) { return read_problem_at(value, 0); }

Result<Directory> read_directory(const Json& v) {
  constexpr std::string_view what = "directory";
  auto obj = object_of(v, what);
  if (!obj) return fail(obj.error());
  Directory d;
  // Pairs each JSON key with the address of the field it fills, so one loop body serves all three.
  // These are required: the first one missing or not a string ends the read.
  for (auto [key, field] : {std::pair{"newNonce", &d.new_nonce}, std::pair{"newAccount", &d.new_account},
                            std::pair{"newOrder", &d.new_order}}) {
    auto s = required_string(v, what, key);
    if (!s) return fail(s.error());
    *field = std::move(*s);
  }
  for (auto [key, field] :
       {std::pair{"newAuthz", &d.new_authz}, std::pair{"revokeCert", &d.revoke_cert},
        std::pair{"keyChange", &d.key_change}, std::pair{"renewalInfo", &d.renewal_info}}) {
    auto s = optional_string(v, what, key);
    if (!s) return fail(s.error());
    *field = std::move(*s);
  }
  // A null "meta" is treated like a missing one and d.meta stays null, which is the state
  // directory_json tests to leave the member out. Its contents are kept unread.
  if (const Json* meta = member(v, "meta"); meta && !meta->is_null()) {
    if (!meta->is_object()) return fail(wrong_type(what, "meta", "an object", *meta));
    d.meta = *meta;
  }
  return d;
}

// The insertion order here is the order of the members in the output. Absent optional URLs are
// written as null, which optional_string reads back as none, so a written directory gives the same
// fields when read again.
platform::json::OrderedJson directory_json(const Directory& d) {
  using platform::json::OrderedJson;
  OrderedJson out = OrderedJson::object();
  out["newNonce"] = d.new_nonce;
  out["newAccount"] = d.new_account;
  out["newOrder"] = d.new_order;
  const auto opt = [](const std::optional<std::string>& s) {
    return s ? OrderedJson(*s) : OrderedJson(nullptr);
  };
  out["newAuthz"] = opt(d.new_authz);
  out["revokeCert"] = opt(d.revoke_cert);
  out["keyChange"] = opt(d.key_change);
  out["renewalInfo"] = opt(d.renewal_info);
  // Json and OrderedJson are separate types, so the value is carried from one to the other as
  // text.
  if (!d.meta.is_null()) out["meta"] = OrderedJson::parse(d.meta.dump());
  return out;
}

Result<Problem> parse_problem(std::string_view body) {
  return parse_with<Problem>(body, [](const Json& v) { return read_problem(v); });
}

Result<Directory> parse_directory(std::string_view body) {
  return parse_with<Directory>(body, [](const Json& v) { return read_directory(v); });
}

// Only the status is kept, but it must be one of the account words; other members of the account
// are ignored.
Result<AccountObject> parse_account(std::string_view body) {
  return parse_with<AccountObject>(body, [](const Json& v) -> Result<AccountObject> {
    auto obj = object_of(v, "account");
    if (!obj) return fail(obj.error());
    auto status = status_of(v, "account", kAccountStatuses);
    if (!status) return fail(status.error());
    return AccountObject{std::move(*status)};
  });
}

// Members are checked in the order written here, so a document with several faults reports the
// first of them. Missing or null arrays fail, but empty ones are accepted, so callers cannot count
// on an identifier or authorization being there.
Result<Order> parse_order(std::string_view body) {
  return parse_with<Order>(body, [](const Json& v) -> Result<Order> {
    constexpr std::string_view what = "order";
    auto obj = object_of(v, what);
    if (!obj) return fail(obj.error());
    Order o;
    auto status = status_of(v, what, kOrderStatuses);
    if (!status) return fail(status.error());
    o.status = std::move(*status);
    const Json* ids = member(v, "identifiers");
    if (!ids) return fail("order has no \"identifiers\"");
    if (!ids->is_array()) return fail(wrong_type(what, "identifiers", "an array", *ids));
    for (const auto& i : *ids) {
      auto id = read_identifier(i, "order identifier");
      if (!id) return fail(id.error());
      o.identifiers.push_back(std::move(*id));
    }
    const Json* authz = member(v, "authorizations");
    if (!authz) return fail("order has no \"authorizations\"");
    if (!authz->is_array()) return fail(wrong_type(what, "authorizations", "an array", *authz));
    for (const auto& a : *authz) {
      if (!a.is_string())
        return fail(fmt::format("order authorization is {}, expected a string", type_name(a)));
      o.authorizations.push_back(a.get<std::string>());
    }
    auto finalize = required_string(v, what, "finalize");
    if (!finalize) return fail(finalize.error());
    o.finalize = std::move(*finalize);
    // Read as optional whatever the status is, so an order marked "valid" may still come back
    // without a certificate URL, and the caller has to test for it.
    auto certificate = optional_string(v, what, "certificate");
    if (!certificate) return fail(certificate.error());
    o.certificate = std::move(*certificate);
    auto error = optional_problem(v, "error");
    if (!error) return fail(error.error());
    o.error = std::move(*error);
    return o;
  });
}

// One malformed challenge fails the whole authorization, even if its type is one the caller would
// not pick. An empty "challenges" array is accepted.
Result<Authorization> parse_authorization(std::string_view body) {
  return parse_with<Authorization>(body, [](const Json& v) -> Result<Authorization> {
    constexpr std::string_view what = "authorization";
    auto obj = object_of(v, what);
    if (!obj) return fail(obj.error());
    Authorization a;
    auto status = status_of(v, what, kAuthorizationStatuses);
    if (!status) return fail(status.error());
    a.status = std::move(*status);
    const Json* id = member(v, "identifier");
    if (!id) return fail("authorization has no \"identifier\"");
    auto identifier = read_identifier(*id, "authorization identifier");
    if (!identifier) return fail(identifier.error());
    a.identifier = std::move(*identifier);
    const Json* challenges = member(v, "challenges");
    if (!challenges) return fail("authorization has no \"challenges\"");
    if (!challenges->is_array()) return fail(wrong_type(what, "challenges", "an array", *challenges));
    for (const auto& c : *challenges) {
      constexpr std::string_view cw = "challenge";
      auto cobj = object_of(c, cw);
      if (!cobj) return fail(cobj.error());
      Challenge ch;
      auto type = required_string(c, cw, "type");
      if (!type) return fail(type.error());
      auto url = required_string(c, cw, "url");
      if (!url) return fail(url.error());
      auto cstatus = status_of(c, cw, kChallengeStatuses);
      if (!cstatus) return fail(cstatus.error());
      // Not required here, so whoever answers a challenge must check that a token came with it.
      auto token = optional_string(c, cw, "token");
      if (!token) return fail(token.error());
      auto error = optional_problem(c, "error");
      if (!error) return fail(error.error());
      ch.type = std::move(*type);
      ch.url = std::move(*url);
      ch.status = std::move(*cstatus);
      ch.token = std::move(*token);
      ch.error = std::move(*error);
      a.challenges.push_back(std::move(ch));
    }
    // Missing and null leave the default, false; any other non-boolean, such as the string "true",
    // is an error.
    if (const Json* w = member(v, "wildcard"); w && !w->is_null()) {
      if (!w->is_boolean()) return fail(wrong_type(what, "wildcard", "a boolean", *w));
      a.wildcard = w->get<bool>();
    }
    return a;
  });
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, platform::WallTime now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Text made of digits alone is a delay; everything else must be a date. "-5" therefore goes to
  // parse_http_date and gives none.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t secs = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), secs);
    // A digit string too large for 64 bits gives none, as other unreadable values do.
    if (r.ec != std::errc{}) return std::nullopt;
    // The cap is 31536000 seconds: "120" gives 120, and "99999999" gives 31536000.
    return std::chrono::seconds(std::min(secs, kLongestRetryAfter));
  }
  const auto at = parse_http_date(value);
  if (!at) return std::nullopt;
  // The current time is cut to whole seconds, so the wait errs on the long side: a date at 1000
  // seen at 997.9 gives 3 seconds, not 2.1.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::chrono::seconds(*at > now_s ? *at - now_s : 0);
}

// Changes the first character only if it is an ASCII lower-case letter, independent of the locale.
// Empty text stays empty.
std::string status_word(std::string_view status) {
  std::string out(status);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace hostdesk::net::acme
