#pragma once
// The ACME account of a directory: restored from "account.json" of the
// account folder when the record there is usable, registered anew otherwise
// (and its record written owner-only).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoints.h"
#include "net/acme/client.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "tls/config.h"

namespace hostdesk::net::acme {

inline constexpr std::string_view kAccountFile = "account.json";

// The production and staging directories with their trust files.
struct AcmeDirectories {
  config::Endpoint production;
  config::Endpoint staging;
};

// Pretty JSON, two-space indent, no final newline: "id", "key_pkcs8",
// "directory" (always), "urls" (when known).
std::string serialize_credentials(const AccountCredentials& credentials);
// One object, white space around it only; "id" and "key_pkcs8" (base64url
// without padding) required, no member twice.
Result<AccountCredentials> parse_credentials(std::string_view text);

// ["mailto:<trimmed e-mail>"], or [] when there is no e-mail or it is blank.
std::vector<std::string> contact_list(const std::optional<std::string>& email);

platform::Task<Result<Account>> load_or_create_account(const tls::CertificateJob& job,
                                                       const AcmeDirectories& directories,
                                                       const platform::Clock& clock);

// After `account`'s request was refused: whether the authority no longer has
// the account ("accountDoesNotExist") or no longer takes it ("unauthorized"
// while a POST-as-GET of the account is refused too, or shows a status other
// than "valid"). Any other refusal, and an account read that fails for
// another reason, is not a lost account: authorities cap new accounts.
platform::Task<bool> account_lost(Account& account);

// Registers a new account at the job's directory and writes its record over
// "account.json" (logs "ACME account created").
platform::Task<Result<Account>> create_account(const tls::CertificateJob& job,
                                               const AcmeDirectories& directories,
                                               const platform::Clock& clock);

}  // namespace hostdesk::net::acme
