#pragma once
// Helpers of the ACME tests: pebble with its test CA, a scratch certificate
// folder, jobs for DuckDNS names and own domains, and the in-app log.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/app_log.h"
#include "net/acme/account.h"
#include "platform/clock.h"
#include "support/http_test_server.h"
#include "support/pebble_peer.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "tls/config.h"

namespace hostdesk::test {

inline tls::CertificateJob duck_job(const std::filesystem::path& folder, std::string main = "me",
                                    std::optional<std::string> lan = std::nullopt, bool staging = false,
                                    std::optional<std::string> email = std::nullopt) {
  tls::DuckDnsNames names{{std::move(main), "tok-main-0123456789"}, std::nullopt};
  if (lan) names.lan = tls::DuckDnsTarget{*lan, "tok-lan-0123456789"};
  tls::CertificateJob job;
  job.folder = folder;
  job.email = std::move(email);
  job.target = std::move(names);
  job.staging = staging;
  return job;
}

inline tls::CertificateJob own_job(const std::filesystem::path& folder,
                                   std::string domain = "media.corvanith.test") {
  tls::CertificateJob job;
  job.folder = folder;
  job.target = tls::OwnDomain{std::move(domain)};
  return job;
}

inline std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  for (const auto& e : logging::app_log().snapshot()) out.push_back(e.message);
  return out;
}

inline std::size_t count_with(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Runs a task whose result type has no default value (IoThreads::run needs one).
template <class T>
T run_task(IoThreads& io, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *io.run(wrapped(std::move(task)));
}

// Runs a task on a stepped clock: whenever something sleeps on `clock`, it
// is moved on by `step`, after `pace` of real time (so real peers keep up).
// Returns the task's result and the stepped time it took.
template <class T>
std::pair<T, std::chrono::nanoseconds> run_stepped(
    IoThreads& io, platform::ManualClock& clock, boost::asio::awaitable<T> task,
    std::chrono::milliseconds step = std::chrono::milliseconds(250),
    std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  const auto start = clock.now_mono();
  auto done = boost::asio::co_spawn(boost::asio::make_strand(io.context()), wrapped(std::move(task)),
                                    boost::asio::use_future);
  const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > real_limit) throw std::runtime_error("stepped task did not end");
    const auto sleeping = clock.listener_count();
    if (sleeping == 0) continue;
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
    clock.advance(step);
    // A sleeper that woke leaves the listeners before the next step, so no
    // step is taken while it is busy (one that has not reached its deadline
    // stays).
    wait_for([&] { return clock.listener_count() < sleeping; }, std::chrono::milliseconds(20),
             std::chrono::milliseconds(1));
  }
  auto result = done.get();
  return {std::move(*result), clock.now_mono() - start};
}

// A stepped duration: at least `expected`, and at most a few steps more (a
// step the driver takes while a woken task has not yet left the clock's
// listeners lands on the task's time).
inline bool stepped_near(std::chrono::nanoseconds took, std::chrono::nanoseconds expected,
                         std::chrono::nanoseconds slack = std::chrono::seconds(1)) {
  return took >= expected && took <= expected + slack;
}

// pebble as the production directory and, on demand, a second pebble as
// the staging one.
class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::app_log().clear();
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
  }

  net::acme::AcmeDirectories directories(const PebblePeer* staging = nullptr) const {
    net::acme::AcmeDirectories d;
    d.production = {pebble_->directory_url(), pebble_->ca_file().string()};
    d.staging = staging ? config::Endpoint{staging->directory_url(), staging->ca_file().string()}
                        : config::Endpoint{"https://127.0.0.1:1/dir", pebble_->ca_file().string()};
    return d;
  }

  IoThreads io_;
  TestCa ca_;
  Sandbox box_{false};
  std::filesystem::path acme_ = box_.path("acme");
  std::unique_ptr<PebblePeer> pebble_ = std::make_unique<PebblePeer>(ca_);
};

}  // namespace hostdesk::test
