#include "net/acme/account.h"

#include "config/atomic_write.h"
#include "logging/log.h"
#include "net/acme/certificate_files.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace hostdesk::net::acme {

namespace {

constexpr std::string_view kTarget = "net::acme";

using platform::json::Json;
using platform::json::OrderedJson;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

Result<std::string> string_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return fail("invalid type: field `" + std::string(key) + "` is not a string");
  return it->get<std::string>();
}

}  // namespace

std::string serialize_credentials(const AccountCredentials& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.id;
  out["key_pkcs8"] = c.key_pkcs8;
  out["directory"] = c.directory ? OrderedJson(*c.directory) : OrderedJson(nullptr);
  if (c.urls) out["urls"] = directory_json(*c.urls);
  return platform::json::dump_pretty(out);
}

Result<AccountCredentials> parse_credentials(std::string_view text) {
  platform::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto doc = platform::json::parse(text, options);
  if (!doc) return fail(platform::lossy_utf8(doc.error()));
  if (!doc->is_object()) return fail("invalid type: expected an object");
  AccountCredentials c;
  auto id = string_member(*doc, "id");
  if (!id) return fail(id.error());
  auto key = string_member(*doc, "key_pkcs8");
  if (!key) return fail(key.error());
  if (auto der = platform::base64url_decode(*key); !der)
    return fail("invalid value: field `key_pkcs8`: " + der.error());
  c.id = std::move(*id);
  c.key_pkcs8 = std::move(*key);
  if (auto it = doc->find("directory"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type: field `directory` is not a string");
    c.directory = it->get<std::string>();
  }
  if (auto it = doc->find("urls"); it != doc->end()) {
    auto urls = read_directory(*it);
    if (!urls) return fail("invalid value: field `urls`: " + urls.error());
    c.urls = std::move(*urls);
  }
  return c;
}

std::vector<std::string> contact_list(const std::optional<std::string>& email) {
  if (!email) return {};
  const std::string trimmed = trim(*email);
  if (trimmed.empty()) return {};
  return {"mailto:" + trimmed};
}

platform::Task<Result<Account>> load_or_create_account(const tls::CertificateJob& job,
                                                       const AcmeDirectories& directories,
                                                       const platform::Clock& clock) {
  const auto path = account_folder(job) / kAccountFile;
  const config::Endpoint& endpoint = job.staging ? directories.staging : directories.production;
  if (auto text = platform::fs::read_text_file(path)) {
    auto credentials = parse_credentials(*text);
    if (credentials) {
      auto http = acme_http_client(endpoint.ca_file);
      if (!http) co_return fail("ACME HTTP client: " + http.error());
      auto account = co_await Account::restore(std::move(*http), clock, *credentials);
      if (!account)
        co_return fail("restore ACME account " + platform::fs::display_path(path) + ": " + account.error());
      co_return std::move(*account);
    }
    log::warn(kTarget, "ACME account file unreadable, creating a new account",
              {{"path", platform::fs::display_path(path)}, {"error", credentials.error()}});
  }
  co_return co_await create_account(job, directories, clock);
}

platform::Task<Result<Account>> create_account(const tls::CertificateJob& job,
                                               const AcmeDirectories& directories,
                                               const platform::Clock& clock) {
  const auto path = account_folder(job) / kAccountFile;
  const config::Endpoint& endpoint = job.staging ? directories.staging : directories.production;
  auto contact = contact_list(job.email);
  auto http = acme_http_client(endpoint.ca_file);
  if (!http) co_return fail("ACME HTTP client: " + http.error());
  auto created = co_await Account::create(std::move(*http), clock, endpoint.base, std::move(contact));
  if (!created) co_return fail("create ACME account: " + created.error());
  const std::string record = serialize_credentials(created->second);
  if (auto written = config::write_atomic(path, record); !written) co_return fail(written.error());
  log::info(kTarget, "ACME account created", {{"staging", job.staging ? "true" : "false"}});
  co_return std::move(created->first);
}

platform::Task<bool> account_lost(Account& account) {
  const auto type = account.last_problem_type();
  if (type == kAccountDoesNotExist) co_return true;
  if (type != kUnauthorized) co_return false;
  // "unauthorized" is also how an authority refuses a name or a policy to a
  // valid account; only an account that is itself no longer valid is lost.
  auto status = co_await account.status();
  if (status) co_return *status != "valid";
  const auto refused = account.last_problem_type();
  co_return refused == kUnauthorized || refused == kAccountDoesNotExist;
}

}  // namespace hostdesk::net::acme
