#pragma once
// The device handshake as a state machine without I/O: the driver feeds it
// the client's messages, the loss of the connection and wake-ups (a decision
// came, or the clock passed next_deadline()), and it answers through hooks.
// Time comes from the injected clock only, so tests step it.
//
//   challenged --auth ok, known--------------------------> done (admit, device)
//              --auth ok, password accepted-------------> done (admit)
//              --auth ok, request registered------------> waiting
//              --bad auth / no auth in 30 s / refusal----> done (close)
//   waiting    --approved-------------------------------> done (admit, device)
//              --denied / vanished / 600 s--------------> done (close)
//              --every 60 s: "pending" again
//
// Not thread-safe: one driver task owns it.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "syncplay/devices/devices_decision.h"

namespace hostdesk::syncplay::devices {

class DeviceStore;

inline constexpr std::chrono::seconds kAuthTimeLimit{30};
inline constexpr std::chrono::seconds kPendingRepeat{60};
inline constexpr std::chrono::seconds kApprovalTimeLimit{600};

inline constexpr std::string_view kAuthFailed = "Device authentication failed";
inline constexpr std::string_view kAuthTimedOut = "Device authentication timed out";
inline constexpr std::string_view kNotApproved = "This device isn't approved on this server";
inline constexpr std::string_view kHostDenied = "The host denied this device";
inline constexpr std::string_view kRequestVanished = "The request is no longer waiting; try again";
inline constexpr std::string_view kNobodyApproved = "Nobody approved this device in time";
inline constexpr std::string_view kHostRemoved = "The host removed this device";

enum class HandshakeAccess : std::uint8_t { password, approved };

// The server password check of the Hello and the auto-approve setting, read
// together under the RoomServer lock.
struct PasswordVerdict {
  std::optional<std::string> refusal;  // absent: the password was accepted
  bool auto_approve = false;
};

struct ApprovalHooks {
  std::function<void(const nlohmann::json&)> send;  // one protocol line
  std::function<void()> close;                      // close after the queued lines
  std::function<PasswordVerdict()> check_password;  // only asked in the access mode password
  std::function<void()> changed;                    // the change hook
};

struct ApprovalOutcome {
  bool admit = false;                      // false: close, everything queued
  std::optional<std::string> fingerprint;  // admitted as this approved device
};

// {"Corvanith":{"status":{"fingerprint":..,"state":..}}}
nlohmann::json status_line(std::string_view fingerprint, std::string_view state);

class DeviceApproval {
 public:
  enum class Phase : std::uint8_t { idle, challenged, waiting, done };

  // `username` is the Hello's user name (trimmed); `peer` the log text of the
  // client's address; `ip` its IP address as the host sees it.
  DeviceApproval(HandshakeAccess access, std::string username, std::string peer, std::string ip,
                 std::shared_ptr<DeviceStore> store, const platform::Clock& clock, ApprovalHooks hooks);
  // A wait that is abandoned (the task was cancelled) still gives its waiter back.
  ~DeviceApproval();
  DeviceApproval(const DeviceApproval&) = delete;
  DeviceApproval& operator=(const DeviceApproval&) = delete;

  // Sends the challenge with a fresh nonce (or the one given, for tests).
  void start(std::optional<std::string> nonce = std::nullopt);
  void on_message(const nlohmann::json& object);
  // End of stream, a read error, a line that is not an object, a voice frame.
  void on_connection_lost();
  // Looks at the decision channel and the clock.
  void on_wake();

  Phase phase() const { return phase_; }
  bool finished() const { return phase_ == Phase::done; }
  const ApprovalOutcome& outcome() const { return outcome_; }
  // The next time on_wake has something to do, while not finished.
  std::optional<platform::MonoTime> next_deadline() const;
  // The receiver to wait on while waiting for the host; null otherwise.
  DecisionReceiver* decision() { return phase_ == Phase::waiting ? &decision_ : nullptr; }
  const std::string& nonce() const { return nonce_; }

 private:
  void handle_auth(const nlohmann::json& auth);
  void register_request(const std::string& fingerprint, const std::string& public_key,
                        const std::string& device_name);
  void send_status(std::string_view state);
  void reject(std::string_view text);
  void admit(std::optional<std::string> fingerprint);
  void end_wait();

  const HandshakeAccess access_;
  const std::string username_;
  const std::string peer_;
  const std::string ip_;
  const std::shared_ptr<DeviceStore> store_;
  const platform::Clock& clock_;
  const ApprovalHooks hooks_;

  Phase phase_ = Phase::idle;
  ApprovalOutcome outcome_;
  std::string server_id_;
  std::string nonce_;
  std::string fingerprint_;
  platform::MonoTime auth_deadline_{};
  platform::MonoTime next_pending_{};
  platform::MonoTime wait_deadline_{};
  DecisionReceiver decision_;
};

}  // namespace hostdesk::syncplay::devices
