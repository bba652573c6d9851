// Driving the device handshake from a session.

#include "platform/runtime/awaitable_operators.h"
#include "syncplay/server/codec.h"
#include "syncplay/devices/devices_approval.h"
#include "syncplay/server/line_stream.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server.h"
#include "syncplay/server/session.h"
#include "platform/runtime/sync.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;

namespace {

// A missing or non-string username gives an empty name instead of an error.
std::string hello_username(const json& hello) {
  auto it = hello.find("username");
  if (it == hello.end() || !it->is_string()) return {};
  return std::string(trim_unicode(it->get_ref<const std::string&>()));
}

// Waits until the wake-up fires or the deadline of the test-steppable clock passes.
asio::awaitable<void> wait_wake(platform::Notify& wake, const platform::Clock& clock,
                                std::optional<platform::MonoTime> deadline) {
  if (deadline)
    co_await (wake.wait() || sleep_until(clock, *deadline));
  else
    co_await wake.wait();
}

}  // namespace

// Feeds the approval flow one event per round until it reports that it has finished. `req.hello`
// is a plain pointer that the password hook also captures by reference, so the caller must keep
// that JSON alive and unchanged until this coroutine ends; the session holds it in `login_line_`.
asio::awaitable<DeviceOutcome> run_device_handshake(DeviceHandshakeRequest req) {
  const platform::Clock& clock = *req.clock;
  const json& hello = *req.hello;
  auto rs = req.room_server;
  OutboundSender sender = req.sender;
  devices::ApprovalHooks hooks;
  hooks.send = [sender](const json& line) { sender.send_json(line); };
  hooks.close = [sender] { sender.send_close(); };
  // The password check and the auto-approve flag are read under one lock, so the verdict reflects
  // a single state of the room settings.
  hooks.check_password = [rs, &hello] {
    devices::PasswordVerdict v;
    auto lock = rs->lock();
    if (auto r = rs->check_password(hello); !r) v.refusal = r.error();
    v.auto_approve = rs->config().auto_approve_password;
    return v;
  };
  // An empty hook becomes a no-op, so the flow always has something to call.
  hooks.changed = req.change_hook ? req.change_hook : [] {};
  const auto access = req.access == AccessMode::approved ? devices::HandshakeAccess::approved
                                                         : devices::HandshakeAccess::password;
  const auto ip = canonical_peer(req.peer).address().to_string();
  devices::DeviceApproval flow(access, hello_username(hello), peer_text(req.peer), ip, req.store, clock,
                               std::move(hooks));
  auto wake = std::make_shared<platform::Notify>();
  flow.start();
  bool watching = false;
  while (!flow.finished()) {
    // A decision may appear only after some messages, so it is looked for each round; `watching`
    // keeps the waker from being installed twice.
    if (auto* d = flow.decision(); d != nullptr && !watching) {
      watching = true;
      d->set_waker([wake] { wake->notify(); });
      wake->notify();  // a decision may have come before the waker was in
    }
    // The deadline is asked for again each round, since the event just handled may have changed
    // it.
    auto r = co_await (req.stream->next_frame() || wait_wake(*wake, clock, flow.next_deadline()));
    // Index 1 covers both a notification and a passed deadline; `on_wake` is called for either.
    if (r.index() == 1) {
      flow.on_wake();
      continue;
    }
    auto frame = std::move(std::get<0>(r));
    if (!frame) continue;
    auto msg = check_json_frame(std::move(*frame));
    if (auto* obj = std::get_if<json>(&msg))
      flow.on_message(*obj);
    else
      flow.on_connection_lost();
  }
  // Detaches the waker so that a later decision does not notify a handshake that is over.
  if (auto* d = flow.decision()) d->clear_waker();
  // A reference into `flow`, so its values are copied into the result before `flow` goes away.
  const auto& out = flow.outcome();
  co_return DeviceOutcome{out.admit, out.fingerprint};
}

}  // namespace hostdesk::syncplay
