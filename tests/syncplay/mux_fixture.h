#pragma once
// A running Syncplay server on loopback with the shared-port router mounted,
// for the HTTP tests of the port.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>

#include "support/http_test_server.h"
#include "support/wait_for.h"
#include "syncplay/mux/mux.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/effects.h"
#include "syncplay/server/server_start.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay::test_mux {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* kAllowedOrigin = "http://allowed.test:8080";

class MuxServer : public ::testing::Test {
 protected:
  // Starts the server; `tune` may change the router options first.
  void start(std::function<void(mux::MuxOptions&)> tune = {}, std::function<void(RoomConfig&)> config = {}) {
    ServerStartOptions options;
    options.port = 0;
    options.allow_ipv6 = false;
    options.config = RoomConfig::placeholder();
    options.config.web_origins = {"https://web.corvanith.app", kAllowedOrigin};
    if (config) config(options.config);
    options.run_effects = [](ServerContext& ctx) { run_effects(ctx); };
    options.certificates = certificates_;
    options.make_router = [this, tune](const RouterArgs& args) {
      mux::MuxOptions m;
      m.executor = io_.get_executor();
      m.services = services_;
      if (tune) tune(m);
      auto parts = mux::router(args, std::move(m));
      if (hold_slot_) {
        // The server's door stays out of the router until the test lets it in.
        parts.fill_slot = [this, fill = std::move(parts.fill_slot)](ConnectionEntry e) {
          release_slot_ = [fill, e] { fill(e); };
        };
      }
      return parts;
    };
    auto handle = start_server(io_.get_executor(), clock_, std::move(options));
    ASSERT_TRUE(handle) << handle.error();
    handle_ = std::move(*handle);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (handle_) {
      std::promise<void> done;
      asio::post(io_, [&] {
        handle_.stop();
        done.set_value();
      });
      done.get_future().wait_for(5s);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return handle_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::shared_ptr<RoomServer> room() const { return handle_.context()->room_server; }

  void set_vanilla(bool on) {
    auto rs = room();
    auto lock = rs->lock();
    RoomConfig c = rs->config();
    c.vanilla_mode = on;
    rs->apply_settings(c);
  }

  platform::ManualClock clock_;
  // Set before start() to serve HTTPS (and the protocol's TLS) on the port.
  std::shared_ptr<tls::CertificateCell> certificates_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  ServerHandle handle_;
  mux::MuxServices services_;
  // Set before start(): the router is built but not given the server's
  // connection entry until release_slot_() runs.
  bool hold_slot_ = false;
  std::function<void()> release_slot_;
};

}  // namespace hostdesk::syncplay::test_mux
