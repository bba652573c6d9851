/*
 * Carries out the host's Syncplay requests in place, without coroutines. The device handlers work
 * on the list behind app->devices(); removing a device and resetting the room salt also reach into
 * the running server, if there is one. Handlers that change devices or the salt announce it
 * through app->changed() before they send the new snapshot. Creating a managed room changes
 * nothing in the app: it derives a room name from a fresh password and the current salt and
 * returns both.
 */
#include "commands/syncplay_commands.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/crypto/random.h"
#include "syncplay/devices/devices_removal.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::commands {

namespace {

using orchestrator::App;

constexpr std::string_view kSpaces = " \t\n\v\f\r";

// 0 gives 'A' and 25 gives 'Z'.
char random_letter() { return static_cast<char>('A' + platform::crypto::random_below(26)); }

// 0 to 999 from the upper bits of a random 32-bit value times 1000.
unsigned random_triple() {
  // Keeps the low 32 bits, then scales them: 2147483648, half the range, gives 500, and the
  // largest value, 4294967295, gives 999. The product needs 64 bits, or it would wrap before the
  // shift.
  const auto r = static_cast<std::uint32_t>(platform::crypto::random_u64());
  return static_cast<unsigned>((std::uint64_t{r} * 1000) >> 32);
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // "Zoë" is four bytes, 5A 6F C3 AB. AB masked with C0 is 80, a continuation, so the count is 3.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void reply_state(const App& app, Reply& reply) { reply.resolve_json(app.snapshot().json_text()); }

}  // namespace

std::string new_operator_password() {
  // Each part is drawn in a statement of its own, because the order in which function arguments
  // are evaluated is not fixed. The numbers are padded to three digits, so 7 is written "007".
  const char a = random_letter();
  const char b = random_letter();
  const unsigned first = random_triple();
  const unsigned second = random_triple();
  return fmt::format("{}{}-{:03}-{:03}", a, b, first, second);
}

void add_syncplay_commands(Dispatcher& d, std::shared_ptr<App> app) {
  (void)d.add("syncplay_device_approve", [app](const Args& args, Reply reply) {
    auto fp = args.text("fingerprint");
    if (!fp) return reply.reject(fp.error());
    // A failed write still approves: the waiting connection goes on and the
    // list in memory holds the device until the next successful save.
    auto done = app->devices()->approve_pending(*fp);
    // Comes before the result is looked at, since a failed save has changed the list in memory
    // too.
    app->changed();
    done ? reply_state(*app, reply) : reply.reject(done.error());
  });
  (void)d.add("syncplay_device_deny", [app](const Args& args, Reply reply) {
    auto fp = args.text("fingerprint");
    if (!fp) return reply.reject(fp.error());
    auto done = app->devices()->deny_pending(*fp);
    if (!done) return reply.reject(done.error());
    app->changed();
    reply_state(*app, reply);
  });
  (void)d.add("syncplay_device_remove", [app](const Args& args, Reply reply) {
    auto fp = args.text("fingerprint");
    if (!fp) return reply.reject(fp.error());
    Result<void> done;
    // The device's connections are dropped whether or not the list could be
    // saved: a revoked device must not stay in.
    app->with_running_server([&](orchestrator::RunningServer* server) {
      // Null without a running server; the removal then has no connections to drop and only the
      // list to change.
      auto rooms = server != nullptr ? server->room_server() : nullptr;
      done = syncplay::devices::remove_device(*app->devices(), *fp, rooms.get(), [server] {
        if (server != nullptr) server->run_effects();
      });
    });
    // An unknown device means nothing changed, so no notice goes out. After another error the
    // connections may already be gone, so that case is announced before it is rejected.
    if (!done && done.error() == syncplay::devices::kNoSuchDevice) return reply.reject(done.error());
    app->changed();
    done ? reply_state(*app, reply) : reply.reject(done.error());
  });
  (void)d.add("syncplay_device_rename", [app](const Args& args, Reply reply) {
    auto fp = args.text("fingerprint");
    if (!fp) return reply.reject(fp.error());
    auto name = args.text("name");
    if (!name) return reply.reject(name.error());
    auto done = app->devices()->rename(*fp, *name);
    if (!done) return reply.reject(done.error());
    app->changed();
    reply_state(*app, reply);
  });
  (void)d.add("syncplay_reset_room_salt", [app](const Args&, Reply reply) {
    // On a failed save the store keeps the old salt, and so does the server.
    auto done = app->devices()->reset_room_salt();
    if (!done) return reply.reject(done.error());
    // Built after the reset, so it carries the new salt. A server that is not running needs no
    // update here.
    const auto config = orchestrator::syncplay_server_config(app->room_salt(), app->settings());
    app->with_running_server([&](orchestrator::RunningServer* server) {
      if (server != nullptr) orchestrator::apply_syncplay_config(*server, config);
    });
    log::info(orchestrator::kTarget, "reset the managed Syncplay room passwords");
    app->changed();
    reply_state(*app, reply);
  });
  (void)d.add("syncplay_create_managed_room", [app](const Args& args, Reply reply) {
    auto raw = args.text("name");
    if (!raw) return reply.reject(raw.error());
    // Points into `raw`, which stays in scope until the reply is sent. The length limit below
    // applies to this trimmed name.
    const std::string_view name = trim(*raw);
    if (name.empty()) return reply.reject(std::string(kEnterRoomName));
    if (char_count(name) > syncplay::kMaxManagedBaseChars) {
      return reply.reject(
          fmt::format("Room names can be up to {} characters", syncplay::kMaxManagedBaseChars));
    }
    if (!app->settings().syncplay.managed_rooms) return reply.reject(std::string(kManagedRoomsOff));
    std::string password = new_operator_password();
    nlohmann::ordered_json out;
    // The name depends on the password, so it is computed before the password is moved into the
    // reply. The password is not stored here: this reply is where the host gets to see it.
    out["room"] = syncplay::controlled_room_name(name, password, app->room_salt());
    out["password"] = std::move(password);
    reply.resolve_json(out.dump());
  });
  (void)d.add("clear_relay_cache", [app](const Args&, Reply reply) {
    app->relay()->clear_cache();
    reply_state(*app, reply);
  });
}

}  // namespace hostdesk::commands
