/*
 * Runs one client's device handshake: it sends a challenge, checks the signed answer, then admits
 * the client, refuses it or keeps it waiting for the host. Messages go through on_message to
 * handle_auth, which may call register_request; from then on on_wake drives the wait by polling
 * the decision channel and comparing the clock with the deadlines. A handshake ends in admit,
 * reject or on_connection_lost, which set the phase to done and fill the outcome. start must come
 * first, since messages and wake-ups are ignored while the phase is idle.
 */
#include "syncplay/devices/devices_approval.h"

#include "logging/log.h"
#include "syncplay/devices/devices_crypto.h"
#include "syncplay/devices/devices_store.h"

namespace hostdesk::syncplay::devices {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "syncplay::server";

std::string text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

json status_line(std::string_view fingerprint, std::string_view state) {
  return json{{"Corvanith", {{"status", {{"fingerprint", fingerprint}, {"state", state}}}}}};
}

DeviceApproval::DeviceApproval(HandshakeAccess access, std::string username, std::string peer, std::string ip,
                               std::shared_ptr<DeviceStore> store, const platform::Clock& clock,
                               ApprovalHooks hooks)
    : access_(access),
      username_(std::move(username)),
      peer_(std::move(peer)),
      ip_(std::move(ip)),
      store_(std::move(store)),
      clock_(clock),
      hooks_(std::move(hooks)) {}

DeviceApproval::~DeviceApproval() {
  // Still waiting here means end_wait has not run, so the pending entry must be released now.
  if (phase_ == Phase::waiting) {
    store_->release_pending(fingerprint_);
    if (hooks_.changed) hooks_.changed();
  }
}

void DeviceApproval::start(std::optional<std::string> nonce) {
  // The id and nonce are kept because the signature is checked against these values, not against
  // anything the client sends back.
  server_id_ = store_->server_id();
  nonce_ = nonce ? std::move(*nonce) : new_nonce();
  const char* access = access_ == HandshakeAccess::approved ? "approved" : "password";
  hooks_.send(json{
      {"Corvanith",
       {{"challenge", {{"access", access}, {"nonce", nonce_}, {"protocol", 1}, {"serverId", server_id_}}}}}});
  auth_deadline_ = clock_.now_mono() + kAuthTimeLimit;
  phase_ = Phase::challenged;
}

std::optional<platform::MonoTime> DeviceApproval::next_deadline() const {
  switch (phase_) {
    case Phase::challenged:
      return auth_deadline_;
    case Phase::waiting:
      // For a wait begun at 0 s this gives 60, 120 and so on up to 600 s, where both times meet.
      return std::min(next_pending_, wait_deadline_);
    default:
      return std::nullopt;
  }
}

void DeviceApproval::on_message(const json& object) {
  if (phase_ == Phase::waiting) return;  // anything the client says while it waits is ignored
  if (phase_ != Phase::challenged) return;
  const json* auth = nullptr;
  if (auto ext = object.find("Corvanith"); ext != object.end() && ext->is_object()) {
    if (auto a = ext->find("auth"); a != ext->end()) auth = &*a;
  }
  if (auth == nullptr) return reject(kAuthFailed);
  handle_auth(*auth);
}

void DeviceApproval::handle_auth(const json& auth) {
  const std::string public_key = text_member(auth, "publicKey");
  const std::string signature = text_member(auth, "signature");
  const std::string device_name = text_member(auth, "deviceName");
  // Only a JSON true counts; 1, "true" or a missing member mean no request. The object test comes
  // first because value() throws on other types.
  const bool request_access = auth.is_object() && auth.value("requestAccess", json()) == json(true);

  auto verified = verify_device_signature(public_key, signature, server_id_, nonce_);
  if (!verified) return reject(kAuthFailed);
  fingerprint_ = verified->fingerprint;

  if (auto stored = store_->public_key_of(fingerprint_)) {
    // A 64-bit fingerprint can be matched by a made-up key with enough work;
    // the key itself must be the one the host approved.
    auto stored_der = decode_base64_strict(*stored);
    // Decoded bytes are compared, so white space around the stored text makes no difference. A
    // stored key that does not decode is refused too.
    if (!stored_der || *stored_der != verified->spki_der) {
      log::warn(kTarget, "Syncplay device key does not match the approved device",
                {{"peer", peer_}, {"fingerprint", fingerprint_}});
      return reject(kAuthFailed);
    }
    // A known device gets in without the password check, even in password mode.
    send_status("approved");
    return admit(fingerprint_);
  }

  if (access_ == HandshakeAccess::password) {
    const PasswordVerdict verdict = hooks_.check_password();
    if (!verdict.refusal) {
      if (!verdict.auto_approve) return admit(std::nullopt);
      auto saved = store_->approve_with_password(fingerprint_, public_key, device_name, username_);
      // A failed save does not turn away a client whose password was accepted; it joins without a
      // fingerprint, as if auto-approve were off.
      if (!saved) {
        log::warn(kTarget, "could not save the device that joined with the password",
                  {{"error", saved.error()}});
        return admit(std::nullopt);
      }
      log::info(kTarget, "approved a Syncplay device that joined with the password",
                {{"fingerprint", fingerprint_}});
      send_status("approved");
      if (hooks_.changed) hooks_.changed();
      return admit(fingerprint_);
    }
    // A refused password is not final: with requestAccess the client can still wait for the host's
    // decision.
    if (!request_access) return reject(*verdict.refusal);
    return register_request(fingerprint_, public_key, device_name);
  }

  if (!request_access) {
    send_status("required");
    return reject(kNotApproved);
  }
  register_request(fingerprint_, public_key, device_name);
}

void DeviceApproval::register_request(const std::string& fingerprint, const std::string& public_key,
                                      const std::string& device_name) {
  auto receiver = store_->add_pending(fingerprint, public_key, device_name, username_, ip_);
  // The store can refuse the request; its error text goes to the client as it is, and the phase
  // never becomes waiting.
  if (!receiver) return reject(receiver.error());
  decision_ = std::move(*receiver);
  log::info(kTarget, "Syncplay device is waiting for approval", {{"fingerprint", fingerprint}});
  send_status("pending");
  if (hooks_.changed) hooks_.changed();
  const platform::MonoTime now = clock_.now_mono();
  next_pending_ = now + kPendingRepeat;
  wait_deadline_ = now + kApprovalTimeLimit;
  // Set last, so the receiver and both deadlines are ready before decision() and next_deadline()
  // hand them out.
  phase_ = Phase::waiting;
}

void DeviceApproval::on_connection_lost() {
  if (phase_ == Phase::done) return;
  // Nothing is sent to a lost client, but its pending entry still has to be given back.
  if (phase_ == Phase::waiting) end_wait();
  phase_ = Phase::done;
  outcome_ = {};
}

void DeviceApproval::on_wake() {
  const platform::MonoTime now = clock_.now_mono();
  if (phase_ == Phase::challenged) {
    if (now >= auth_deadline_) reject(kAuthTimedOut);
    return;
  }
  if (phase_ != Phase::waiting) return;

  // The channel is drained before the clock is read against the limits, so a decision already
  // there at 600 s still wins over the timeout.
  while (true) {
    const DecisionEvent ev = decision_.poll();
    if (ev.kind == DecisionEvent::Kind::none) break;
    if (ev.kind == DecisionEvent::Kind::closed) {
      send_status("expired");
      end_wait();
      return reject(kRequestVanished);
    }
    if (ev.value == Decision::pending) continue;
    if (ev.value == Decision::approved) {
      send_status("approved");
      end_wait();
      return admit(fingerprint_);
    }
    send_status("denied");
    end_wait();
    return reject(kHostDenied);
  }

  // Tested before the repeat: at 600 s both are due, and the client gets "expired" instead of
  // another "pending".
  if (now >= wait_deadline_) {
    send_status("expired");
    end_wait();
    return reject(kNobodyApproved);
  }
  if (now >= next_pending_) {
    // One "pending" per due tick; a late wake catches up tick by tick.
    send_status("pending");
    // Counts from the due time, not from now: woken at 130 s with 60 due, it moves to 120, already
    // past, so next_deadline() is due again at once.
    next_pending_ += kPendingRepeat;
  }
}

void DeviceApproval::send_status(std::string_view state) { hooks_.send(status_line(fingerprint_, state)); }

void DeviceApproval::reject(std::string_view text) {
  log::debug(kTarget, "Syncplay device not admitted", {{"peer", peer_}, {"error", text}});
  // The error is handed over before close(), which lets queued lines go out first.
  hooks_.send(json{{"Error", {{"message", text}}}});
  hooks_.close();
  phase_ = Phase::done;
  outcome_ = {};
}

void DeviceApproval::admit(std::optional<std::string> fingerprint) {
  phase_ = Phase::done;
  outcome_ = {true, std::move(fingerprint)};
}

void DeviceApproval::end_wait() {
  // With the waker gone first, a release that closes the channel does not wake this handshake
  // again. Setting the phase to done keeps the destructor from releasing a second time; the caller
  // then sets the outcome through admit, reject or on_connection_lost.
  decision_.clear_waker();
  store_->release_pending(fingerprint_);
  phase_ = Phase::done;
  if (hooks_.changed) hooks_.changed();
}

}  // namespace hostdesk::syncplay::devices
