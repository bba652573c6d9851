/*
 * Answers three commands: keep or forget the DuckDNS token, test whether a DuckDNS name leads to
 * this computer, and renew the certificate. The first two run as tasks started through
 * spawn_reply, while renewal is called and answered inside its handler. A token goes to the
 * secrets file, then to App, then takes effect through apply_network. The name test reduces the
 * typed name to a sub-domain, resolves the full host through look-ups shared between calls, and
 * compares the answers with the LAN address.
 */
#include "commands/tls_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include "commands/task_reply.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "orchestrator/domain_names.h"
#include "secrets/secrets.h"
#include "tls/config.h"

namespace hostdesk::commands {

namespace {

// Accepts one lower-case DNS label of 1 to 63 characters with no hyphen at either end. Upper case
// and dots are refused, so callers must normalise the name and cut the suffix first.
bool is_subdomain(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

using orchestrator::App;

// Addresses of `host` as a TCP connection to port 443 would get them.
Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), "443", &hints, &list);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST prints the address itself instead of asking DNS for a name; an entry that
    // can't be printed is left out.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string t(text);
      // Link-local IPv6 answers carry their zone; the address alone is shown.
      if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);
      out.push_back(std::move(t));
    }
  }
  freeaddrinfo(list);
  return out;
}

std::string unresolved_text(const std::string& host, const std::string& lan) {
  return fmt::format(
      "{} doesn't resolve here. If DuckDNS already has {} for it, your router is probably blocking "
      "private-address answers (\"DNS rebinding protection\"): add an exception for {} there.",
      host, lan, host);
}

void reply_text(Reply& reply, const std::string& text) { reply.resolve_json(nlohmann::json(text).dump()); }

platform::Task<void> set_duckdns_token(std::shared_ptr<App> app, std::optional<std::string> token, Reply reply) {
  // A missing token and one that is blank after trimming both mean "forget it".
  const std::string trimmed = token ? orchestrator::trim_unicode(*token) : std::string();
  const auto file = app->config_dir() / secrets::kSecretsFileName;
  if (trimmed.empty()) {
    // The file changes before App's copy does, so a failed write or delete rejects the call and
    // leaves the running token as it was.
    if (auto done = secrets::delete_secret(file, secrets::kDuckdnsToken); !done) {
      reply.reject(done.error());
      co_return;
    }
    app->set_duckdns_token(std::nullopt);
  } else {
    if (auto done = secrets::store(file, secrets::kDuckdnsToken, trimmed); !done) {
      reply.reject(done.error());
      co_return;
    }
    app->set_duckdns_token(trimmed);
  }
  // The sharing syncs follow in the status watcher's reaction.
  co_await app->apply_network();
  reply.resolve_json(app->snapshot().json_text());
}

}  // namespace

// "MyName.duckdns.org." is normalised, loses the suffix and gives "myname". The rest must be a
// single label, so "a.b.duckdns.org" leaves "a.b" and fails.
Result<std::string> duckdns_subdomain(std::string_view name) {
  const std::string norm = orchestrator::normalise_host(name);
  std::string_view sub = norm;
  if (sub.ends_with(tls::kDuckDnsSuffix)) sub.remove_suffix(tls::kDuckDnsSuffix.size());
  if (is_subdomain(sub)) return std::string(sub);
  return fail("invalid DuckDNS domain " + norm + " (expected e.g. myname or myname" +
              std::string(tls::kDuckDnsSuffix) + ")");
}

}  // namespace hostdesk::commands

namespace hostdesk::commands {

// `options` is a reference used across an await, so the caller must keep it alive until the task
// ends.
platform::Task<Result<std::string>> test_lan_name(std::string name, std::optional<std::string> lan_ip,
                                                  const TlsCommandOptions& options) {
  auto sub = duckdns_subdomain(name);
  if (!sub) co_return fail(sub.error());
  const std::string host = tls::duckdns_host(*sub);
  if (!lan_ip) co_return fail(std::string(kNoLanAddress));
  const Resolver resolve = options.resolve ? options.resolve : Resolver(system_resolve);
  auto found = co_await options.lookups.resolve(resolve, host, options.lookup_timeout);
  // No result, a result holding an error and an empty list share one text. The tests must stay in
  // this order, as each one dereferences what the one before it checked.
  if (!found || !*found || (*found)->empty()) co_return fail(unresolved_text(host, *lan_ip));
  const auto& addresses = **found;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(a, ec);
    // One matching IPv4 answer is enough, whatever else is listed. IPv6 answers and texts that
    // don't parse are passed over.
    if (!ec && parsed.is_v4() && parsed.to_string() == *lan_ip)
      co_return fmt::format("{} points at this PC ({})", host, *lan_ip);
  }
  co_return fail(fmt::format(
      "{} points at {} instead of this PC ({}). Save the LAN name and wait a minute for DuckDNS, then test again.",
      host, fmt::join(addresses, ", "), *lan_ip));
}

void add_tls_commands(Dispatcher& d, std::shared_ptr<App> app, boost::asio::any_io_executor executor,
                      TlsCommandOptions options) {
  (void)d.add("set_duckdns_token", [app, executor](const Args& args, Reply reply) {
    auto token = args.optional_text("token");
    if (!token) return reply.reject(token.error());
    // The task and spawn_reply both get the reply, so the call can still be answered when the task
    // throws.
    spawn_reply(executor, set_duckdns_token(app, std::move(*token), reply), reply, "set_duckdns_token");
  });
  // All calls use this one copy and so the same `lookups`. Each task holds the pointer too, which
  // keeps test_lan_name's reference valid.
  auto shared = std::make_shared<const TlsCommandOptions>(std::move(options));
  (void)d.add("tls_test_lan_name", [app, executor, shared](const Args& args, Reply reply) {
    auto name = args.text("name");
    if (!name) return reply.reject(name.error());
    // Captures nothing on purpose: a coroutine lambda's captures live in the lambda object, which
    // is gone once the handler returns, while parameters are kept in the coroutine's own frame.
    auto run = [](std::shared_ptr<App> a, std::string n, std::shared_ptr<const TlsCommandOptions> o,
                  Reply r) -> platform::Task<void> {
      auto result = co_await test_lan_name(std::move(n), a->lan_ipv4(), *o);
      if (result) {
        reply_text(r, *result);
      } else {
        r.reject(result.error());
      }
    };
    spawn_reply(executor, run(app, std::move(*name), shared, reply), reply, "tls_test_lan_name");
  });
  (void)d.add("renew_certificate", [app](const Args&, Reply reply) {
    if (auto r = app->certificates()->renew(); !r) return reply.reject(r.error());
    reply.resolve_json("null");
  });
}

}  // namespace hostdesk::commands
