#pragma once
// Stand-ins for the services whose subsystems are not built yet, each
// implementing App's interface with values the test sets.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/app.h"
#include "syncplay/room/room_server.h"
#include "tls/certificate.h"

namespace hostdesk::test {

// A running server without a socket: its RoomServer is real, logins go
// through RoomTestClient.
class RoomOnlyServer final : public orchestrator::RunningServer {
 public:
  RoomOnlyServer(std::uint16_t port, const platform::Clock& clock)
      : port_(port), rooms_(std::make_shared<syncplay::RoomServer>(clock)) {}
  std::uint16_t port() const override { return port_; }
  std::shared_ptr<syncplay::RoomServer> room_server() const override { return rooms_; }
  void stop() override {
    auto lock = rooms_->lock();
    rooms_->close_all();
  }
  void run_effects() override { (void)rooms_->take_effects(); }
  void set_file_relay(bool) override {}
  void apply_voice(bool, const orchestrator::VoiceLimits&) override {}
  orchestrator::VoiceView voice() const override { return voice_; }

  orchestrator::VoiceView voice_;

 private:
  std::uint16_t port_;
  std::shared_ptr<syncplay::RoomServer> rooms_;
};

// A relay whose reading the test sets.
class ScriptedRelay final : public orchestrator::FileRelay {
 public:
  explicit ScriptedRelay(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path cache_dir() const override { return dir_; }
  orchestrator::RelayReading read(platform::MonoTime) override {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  void set_limits(std::uint64_t configured, std::uint64_t effective) override {
    std::lock_guard lock(mutex_);
    reading_.configured_limit = configured;
    effective_ = effective;
  }
  void set_enabled(bool on) override {
    std::lock_guard lock(mutex_);
    reading_.enabled = on;
  }
  std::shared_ptr<relay::Relay> syncplay_side() override { return nullptr; }

  void set_reading(orchestrator::RelayReading r) {
    std::lock_guard lock(mutex_);
    reading_ = std::move(r);
  }
  std::uint64_t effective() const {
    std::lock_guard lock(mutex_);
    return effective_;
  }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  orchestrator::RelayReading reading_;
  std::uint64_t effective_ = 0;
};

// A router stand-in: records every forwarding pass; a pass may be held
// open (`block`) to stand for a router that does not answer.
class RecordingForwarding final : public orchestrator::PortForwarding {
 public:
  struct Pass {
    orchestrator::WantedForwards wanted;
    bool recheck;
  };
  platform::AsyncMutex& pass_lock() override { return lock_; }
  platform::Task<void> reconcile(orchestrator::WantedForwards wanted, bool recheck) override {
    {
      std::lock_guard lock(mutex_);
      passes_.push_back({wanted, recheck});
      holds_ = !wanted.empty();
    }
    if (block_) co_await block_->wait();
  }
  void forget_gateway() override { ++forgotten_; }
  bool holds_forwards() const override {
    std::lock_guard lock(mutex_);
    return holds_;
  }
  orchestrator::UpnpStatus status() const override { return {}; }

  std::vector<Pass> passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  std::size_t count() const { return passes().size(); }
  std::atomic<int> forgotten_{0};
  std::shared_ptr<platform::Notify> block_;

 private:
  platform::AsyncMutex lock_;
  mutable std::mutex mutex_;
  std::vector<Pass> passes_;
  bool holds_ = false;
};

// A certificate record in the cell, as the certificate task installs one.
inline std::shared_ptr<const tls::InstalledCertificate> fake_certificate(const std::string& host,
                                                                         const std::string& fingerprint) {
  tls::ParsedCertificate parsed;
  parsed.host = host;
  parsed.names = {host};
  return std::make_shared<tls::InstalledCertificate>(parsed, fingerprint, nullptr, false);
}

}  // namespace hostdesk::test
