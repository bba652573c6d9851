#pragma once
// A running browser panel on a loopback port of its own, a raw HTTP/1.1
// client that sends exactly the bytes a case needs (Host header included),
// and sign-in through a real link.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatch.h"
#include "platform/runtime/runtime.h"
#include "support/wait_for.h"
#include "web/auth.h"
#include "web/hub.h"

namespace hostdesk::test {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline RawResponse parse_response(const std::string& raw) {
  RawResponse r;
  r.raw = raw;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const auto eol = raw.find("\r\n", pos);
    const auto line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
    pos = eol + 2;
  }
  std::string body = raw.substr(head_end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    std::string out;
    std::size_t p = 0;
    while (p < body.size()) {
      const auto eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      const auto n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

// Sends `request` as given and reads until the server closes (at most
// `limit`; a server that never closes fails the test instead of hanging it).
inline RawResponse raw_http(std::uint16_t port, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  // Written while the answer is read, as a browser does: a server may answer
  // (413) and close before it has taken the whole body, and a failing write
  // then only ends the writing.
  boost::asio::async_write(s, boost::asio::buffer(request), [](boost::system::error_code, std::size_t) {});
  std::string raw;
  bool done = false;
  boost::asio::async_read(s, boost::asio::dynamic_buffer(raw),
                          [&](boost::system::error_code, std::size_t) { done = true; });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (!done) ADD_FAILURE() << "no end of the answer within the limit: " << raw.substr(0, 200);
  return parse_response(raw);
}

// A request with the usual Host, closing after the answer.
inline std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                                const std::string& extra_headers = {}, const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.executor = rt_.executor();
    handle_.preferred_port = 0;
    handle_.commands = &commands_;
  }
  void TearDown() override {
    stop_panel();
    // The server task and its event streams end before the runtime that runs
    // them: a stream's receive left parked on the hub's channel would be
    // woken by a later test's sends on an executor that is gone.
    EXPECT_TRUE(wait_for([] {
      return web::hub().servers.count() == 0 && web::hub().events.receiver_count() == 0;
    })) << "the panel did not stop";
  }

  std::uint16_t start_panel() {
    web::apply_enabled(handle_, true);
    EXPECT_TRUE(wait_for([] { return web::hub().port.load() != 0; })) << "the panel did not listen";
    return web::hub().port.load();
  }
  void stop_panel() { web::apply_enabled(handle_, false); }

  // Signs in through a fresh link; returns the cookie piece "cvhd_session=ID".
  std::string sign_in(std::uint16_t port) {
    auto link = web::issue_link();
    EXPECT_TRUE(link.has_value());
    const auto target = link->substr(link->find("/api/auth"));
    auto r = raw_http(port, request_text("GET", target, port));
    EXPECT_EQ(r.status, 303);
    const auto cookie = r.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  platform::Runtime rt_{2};
  commands::Dispatcher commands_{{}};
  web::PanelHandle handle_;
};

}  // namespace hostdesk::test
