/*
 * Carries an account link from a pending PIN to a stored token. link_check_task waits on poll,
 * claims the pending record through finish_plex_link, and only then lets complete save the token
 * and the user's name. An expired code or a failed completion becomes the account error. The
 * shared PlexLinkTask carries the abort flag and the wake-up that cuts a wait short.
 */
#include "plex/link.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "platform/json_reader.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "plex/account.h"
#include "secrets/secrets.h"

namespace hostdesk::plex {

namespace json = platform::json;
using namespace hostdesk::platform::awaitable_operators;
using orchestrator::App;

namespace {

// The WARN lines of failed polls: the first failure and each new text at
// once, a repeated text at most once a minute with how often it came.
class PollWarnings {
 public:
  explicit PollWarnings(const platform::Clock& clock) : clock_(clock) {}
  void failed(const std::string& text) {
    const auto now = clock_.now_mono();
    // With the same failure every 2 s, the first is logged at once and the next at 60 s with
    // repeated = 30. A new text resets the count, so texts that alternate are each logged.
    if (text != last_) {
      last_ = text;
      repeated_ = 0;
      warned_at_ = now;
      log::warn(orchestrator::kTarget, "Plex link check failed", {{"error", text}});
      return;
    }
    ++repeated_;
    if (now - warned_at_ < kRepeatedWarnEvery) return;
    log::warn(orchestrator::kTarget, "Plex link check failed", {{"error", text}, {"repeated", repeated_}});
    repeated_ = 0;
    warned_at_ = now;
  }

 private:
  const platform::Clock& clock_;
  std::string last_;
  std::uint64_t repeated_ = 0;
  platform::MonoTime warned_at_{};
};

// The token from the PIN, or the failure that ends the link.
platform::Task<Result<std::string>> poll(const PlexClient& client, std::uint64_t pin_id, std::chrono::seconds lifetime,
                                         const platform::Clock& clock, orchestrator::PlexLinkTask& task) {
  // Measured on the monotonic clock from the start of polling, so a change of the wall clock does
  // not move it.
  const auto deadline = clock.now_mono() + lifetime;
  PollWarnings warnings(clock);
  for (;;) {
    (void)co_await (platform::sleep_for(clock, kPollEvery) || task.wake.wait());
    // The empty text reaches nobody: link_check_task tests `aborted` before it looks at the
    // outcome.
    if (task.aborted) co_return fail("");
    if (clock.now_mono() >= deadline) co_return fail(std::string(kLinkExpired));
    auto reply = co_await tv::send_json(client, api::request(client, "GET", fmt::format("/api/v2/pins/{}", pin_id)),
                                        "link code");
    if (task.aborted) co_return fail("");
    // No failed poll ends the link, whatever its status; the loop goes on until the deadline.
    if (!reply) {
      warnings.failed(reply.error().text);
      continue;
    }
    auto pin = read_pin(*reply);
    if (!pin) {
      warnings.failed("link code: " + pin.error());
      continue;
    }
    if (pin->auth_token && !pin->auth_token->empty()) co_return std::move(*pin->auth_token);
  }
}

// The steps after approval; a failure's text becomes the account error.
platform::Task<Result<void>> complete(App& app, const std::string& token) {
  const auto client = tv::account_client(app.endpoints().plex_account, app.settings().plex.client_id, token);
  // Fetching the user first means a token the service refuses here is not stored.
  auto user = co_await tv::send_json(client, api::request(client, "GET", "/api/v2/user"), "Plex account");
  if (!user) co_return fail(user.error().text);
  std::string name = api::json_peer_text(*user, "username");
  if (name.empty()) name = api::json_peer_text(*user, "title");
  // The secret is written before the token in memory changes, so a failed write leaves the token
  // in use as it was.
  if (auto stored = secrets::store(app.config_dir() / secrets::kSecretsFileName, secrets::kPlexToken, token); !stored)
    co_return fail(stored.error());
  app.set_plex_token(token);
  app.set_plex_ownership(std::nullopt);
  log::info(orchestrator::kTarget, fmt::format("linked a {} account", client.host), {{"user", name}});
  co_return save_account_user(app, std::move(name));
}

}  // namespace

Result<Pin> read_pin(const json::Json& doc) {
  // The reader's texts quote the values it refused, which the service chose.
  const auto fail = [](const std::string& e) { return hostdesk::fail(log::peer_text(e)); };
  auto r = json::Reader::of(doc);
  if (!r) return fail(r.error());
  Pin pin;
  auto id = r->get_u64("id");
  if (!id) return fail(id.error());
  pin.id = *id;
  auto code = r->get_string("code");
  if (!code) return fail(code.error());
  // Shown on the page as the account service gave it, within bounds.
  pin.code = log::peer_text(*code);
  // Missing or null leaves 0, which link_lifetime raises to 60 s.
  if (const auto* e = r->find("expiresIn"); e != nullptr && !e->is_null()) {
    auto v = r->get_u64("expiresIn");
    if (!v) return fail(v.error());
    pin.expires_in = *v;
  }
  auto token = r->get_opt_string("authToken");
  if (!token) return fail(token.error());
  pin.auth_token = std::move(*token);
  return pin;
}

// 0 gives 60 s, 900 stays 900 and 5000 gives 1800.
std::chrono::seconds link_lifetime(std::uint64_t expires_in) {
  return std::chrono::seconds(std::clamp(expires_in, kMinLifetime, kMaxLifetime));
}

namespace tv {

platform::Task<void> link_check_task(PlexClient client, std::uint64_t pin_id, std::chrono::seconds lifetime,
                                     std::weak_ptr<App> weak, std::shared_ptr<orchestrator::PlexLinkTask> task) {
  const platform::Clock* clock = nullptr;
  {
    // The strong reference ends with this block, so polling does not keep the app alive; only the
    // clock's address is carried on, and it must stay valid throughout.
    auto app = weak.lock();
    if (!app) co_return;
    clock = &app->clock();
  }
  auto outcome = co_await poll(client, pin_id, lifetime, *clock, *task);
  if (task->aborted) co_return;
  auto app = weak.lock();
  if (!app) co_return;
  // A link started meanwhile owns the record now; this one leaves it alone.
  if (!app->finish_plex_link(pin_id)) co_return;
  // Aborts have returned above, so the failure here is kLinkExpired.
  if (!outcome) {
    app->set_plex_account_error(outcome.error());
    app->changed();
    co_return;
  }
  if (auto done = co_await complete(*app, *outcome); !done) app->set_plex_account_error(done.error());
  // Runs after a failed completion too, since the token may already be in place when saving the
  // name fails.
  co_await app->apply();
  app->changed();
}

}  // namespace tv

}  // namespace hostdesk::plex
