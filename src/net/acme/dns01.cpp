/*
 * Waits until a TXT value can be seen in public DNS by polling two DNS-over-HTTPS resolvers.
 * wait_for_txt prepares a client and address per resolver, then loops: query, parse, hand the JSON
 * to txt_answer_matches, pause. The matcher rebuilds the record text with quoted_parts and trim
 * before comparing. No state outlives a call, since the clients and the deadline live in the
 * coroutine's frame.
 */
#include "net/acme/dns01.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "net/acme/duckdns.h"
#include "platform/runtime/timer.h"

namespace hostdesk::net::acme {

namespace {

constexpr std::string_view kTarget = "net::acme";
constexpr int kTxtType = 16;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The second, fourth, ... piece of `data` split at every '"', joined.
std::string quoted_parts(std::string_view data) {
  // For "ab" "cd" the pieces are empty, ab, a space, cd, empty; those at odd positions give abcd.
  // Data with no quote is a single piece at position 0, so the result is empty and cannot match a
  // non-empty value.
  std::string out;
  std::size_t piece = 0, start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '"') {
      if (piece % 2 == 1) out.append(data.substr(start, i - start));
      ++piece;
      start = i + 1;
    }
  }
  return out;
}

std::string resolver_url(const config::Endpoint& endpoint, std::string_view path) {
  std::string base = endpoint.base;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

}  // namespace

bool txt_answer_matches(const platform::json::Json& answer, std::string_view value) {
  if (!answer.is_object()) return false;
  auto it = answer.find("Answer");
  if (it == answer.end() || !it->is_array()) return false;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    auto type = el.find("type");
    if (type == el.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() != kTxtType) continue;
    auto data = el.find("data");
    if (data == el.end() || !data->is_string()) continue;
    if (trim(quoted_parts(data->get_ref<const std::string&>())) == value) return true;
  }
  return false;
}

// The references are held across suspensions, so the resolvers and the clock must outlive the
// task; name and value are copies in its frame.
platform::Task<Result<void>> wait_for_txt(std::string name, std::string value, const DohResolvers& resolvers,
                                          const platform::Clock& clock) {
  // One client per resolver, each with its own trust file.
  auto google = http_client(kDohTimeout, resolvers.google.ca_file);
  if (!google) co_return fail(google.error());
  auto cloudflare = http_client(kDohTimeout, resolvers.cloudflare.ca_file);
  if (!cloudflare) co_return fail(cloudflare.error());
  const std::pair<std::shared_ptr<platform::http::Client>, std::string> asked[] = {
      {*google, resolver_url(resolvers.google, "/resolve")},
      {*cloudflare, resolver_url(resolvers.cloudflare, "/dns-query")}};
  const auto deadline = clock.now_mono() + kTxtLimit;
  while (true) {
    for (const auto& [client, url] : asked) {
      auto req = platform::http::ClientRequest::get(url);
      req.param("name", name).param("type", "TXT");
      req.header("accept", "application/dns-json");
      req.max_body = kMaxAnswerBytes;
      const auto res = co_await client->send(std::move(req));
      // A failed, oversized, unparsable or non-matching answer just means "not yet": the next
      // resolver is asked, and the errors are not reported.
      if (!res || res->too_large) continue;
      const auto doc = platform::json::parse(res->body);
      if (!doc || !txt_answer_matches(*doc, value)) continue;
      log::info(kTarget, "ACME TXT record visible in public DNS", {{"name", name}, {"resolver", url}});
      co_await platform::sleep_for(clock, kTxtSettle);
      co_return Result<void>{};
    }
    // Checked after a whole round, so at least one round runs. A pause begun at 119s still leads
    // to another round at about 123s.
    if (clock.now_mono() >= deadline)
      co_return fail(
          fmt::format("TXT record for {} did not appear in public DNS within {}s; DuckDNS may be slow or "
                      "down, try again later",
                      name, kTxtLimit.count()));
    co_await platform::sleep_for(clock, kTxtPause);
  }
}

}  // namespace hostdesk::net::acme
