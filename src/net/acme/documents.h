#pragma once
// The ACME authority's documents (RFC 8555 section 7.1) read strictly into
// records: the directory, account, order, authorization and problem
// objects, and the Retry-After header. Members this client does not use are
// skipped; those it uses must have their JSON type; nesting deeper than 64
// levels and repeated keys are refused. Pure functions on text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"

namespace hostdesk::net::acme {

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view kAccountDoesNotExist = "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr std::string_view kUnauthorized = "urn:ietf:params:acme:error:unauthorized";

struct Problem {
  std::optional<std::string> type;
  std::optional<std::string> detail;
  std::vector<Problem> subproblems;
};

// "API error", ": {detail}", " ({type})", then ": {n} subproblems: " and the
// subproblems rendered the same way, joined with ", ".
std::string render_problem(const Problem& problem);

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> new_authz;
  std::optional<std::string> revoke_cert;
  std::optional<std::string> key_change;
  std::optional<std::string> renewal_info;
  // The "meta" object as the authority sent it; null when it sent none.
  platform::json::Json meta;
};

struct Identifier {
  std::string type;
  std::string value;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::optional<std::string> token;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;  // pending, valid, invalid, deactivated, expired, revoked
  Identifier identifier;
  std::vector<Challenge> challenges;
  bool wildcard = false;
};

struct Order {
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<Problem> error;
};

struct AccountObject {
  std::string status;  // valid, deactivated, revoked
};

Result<platform::json::Json> parse_document(std::string_view body);

Result<Problem> read_problem(const platform::json::Json& value);
Result<Directory> read_directory(const platform::json::Json& value);
// The directory as "account.json" keeps it: the three required URLs, the
// four optional ones as string or null, and "meta" when the authority sent it.
platform::json::OrderedJson directory_json(const Directory& directory);

Result<Problem> parse_problem(std::string_view body);
Result<Directory> parse_directory(std::string_view body);
Result<AccountObject> parse_account(std::string_view body);
Result<Order> parse_order(std::string_view body);
Result<Authorization> parse_authorization(std::string_view body);

// A Retry-After value (RFC 9110: delay seconds or an HTTP date) as the
// time to wait from `now`; none when unreadable. Dates in the past give 0.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, platform::WallTime now);

// "Invalid", "Revoked", ... : a status with its first letter in upper case.
std::string status_word(std::string_view status);

}  // namespace hostdesk::net::acme
