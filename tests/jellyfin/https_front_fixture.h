#pragma once
// The Jellyfin HTTPS front on a test io_context, in front of the echo
// upstream, with a certificate of a test CA in its cell; blocking TLS
// clients and curl to reach it.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jellyfin/https_front.h"
#include "logging/app_log.h"
#include "net/acme/certificate_files.h"
#include "platform/clock.h"
#include "platform/http/headers.h"
#include "support/echo_upstream.h"
#include "support/http_test_server.h"
#include "support/line_client.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "tls/certificate.h"

namespace hostdesk::test {

// One HTTP/1.1 answer read off a LineClient (bodies by Content-Length).
struct FrontReply {
  bool complete = false;  // false: the connection ended or the wait ran out
  unsigned status = 0;
  platform::http::Headers headers;
  std::string body;
};
inline FrontReply read_reply(LineClient& c) {
  FrontReply r;
  auto first = c.read_line();
  if (!first || first->size() < 12 || !first->starts_with("HTTP/1.1 ")) return r;
  r.status = static_cast<unsigned>(std::stoul(first->substr(9, 3)));
  for (;;) {
    auto line = c.read_line();
    if (!line) return r;
    if (*line == "\r\n") break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) return r;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    r.headers.add(line->substr(0, colon), value);
  }
  if (auto length = r.headers.get("Content-Length"); length && *length != "0") {
    auto body = c.read_bytes(std::stoul(std::string(*length)));
    if (!body) return r;
    r.body = std::move(*body);
  }
  r.complete = true;
  return r;
}

// One GET on an open connection (kept alive).
inline FrontReply get_on(LineClient& c, const std::string& target, const std::string& extra_headers = "") {
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: media.example:8920\r\n" + extra_headers + "\r\n"))
    return {};
  return read_reply(c);
}

// The in-app log entries after `seq` whose message starts with `prefix`.
inline std::vector<logging::LogEntry> log_entries_since(std::string_view prefix, std::uint64_t seq) {
  std::vector<logging::LogEntry> out;
  for (auto& e : logging::app_log().snapshot())
    if (e.seq > seq && e.message.starts_with(prefix)) out.push_back(std::move(e));
  return out;
}

// What a command wrote to its standard output (its errors go there too).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// A port nothing listens on right now.
inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

class FrontTest : public ::testing::Test {
 protected:
  FrontTest() {
    // TLS writes of the clients go through write(): a server that closed
    // first must fail the write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ca_file_ = ca_.write_cert(sandbox_.path("ca"));
    install("gen-0");
  }
  ~FrontTest() override { front_.reset(); }

  // A leaf for localhost, 127.0.0.1 and ::1 with this common name, put in
  // the cell (what the certificate code does on issue and renewal).
  void install(const std::string& common_name) {
    const auto now = platform::system_clock().wall_unix();
    const auto leaf =
        ca_.issue_leaf({common_name, {"localhost"}, {"127.0.0.1", "::1"}, now - 60, now + 86400 * 30});
    auto parsed = net::acme::parse_pem(leaf.chain_pem, leaf.key_pem, "localhost");
    ASSERT_TRUE(parsed) << parsed.error();
    auto installed = tls::install_certificate(certs_, *parsed, false);
    ASSERT_TRUE(installed) << installed.error();
  }
  jellyfin::https::HttpsFront& make_front(jellyfin::https::FrontOptions options = {}) {
    front_ = std::make_unique<jellyfin::https::HttpsFront>(io_.executor(), certs_.cell, options);
    return *front_;
  }
  // Starts the front on a port of its own in front of the echo upstream;
  // returns the port.
  std::uint16_t start_front(jellyfin::https::FrontOptions options = {}) {
    make_front(options).start(jellyfin::https::FrontPorts(std::in_place, 0, echo_.port()));
    EXPECT_TRUE(front_->port());
    return front_->port().value_or(0);
  }
  std::uint16_t port() const { return front_->port().value_or(0); }

  // A TLS client on the front (ALPN `alpn` when not empty); fails the test
  // when the handshake fails.
  std::unique_ptr<LineClient> connect(const std::string& alpn = "", std::uint16_t to = 0) {
    auto c = std::make_unique<LineClient>(to != 0 ? to : port());
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->start_tls(ca_.cert_pem(), "127.0.0.1", alpn), "");
    return c;
  }
  // One GET on a connection of its own.
  FrontReply get(const std::string& target, const std::string& extra_headers = "") {
    auto c = connect();
    return get_on(*c, target, extra_headers);
  }
  // curl with the test CA for https://localhost:PORT + path (or [::1] with
  // `ipv6`); `options` go before the URL.
  std::string curl(const std::string& path, const std::string& options = "", bool ipv6 = false) {
    const std::string p = std::to_string(port());
    const std::string url = ipv6 ? "https://[::1]:" + p + path : "https://localhost:" + p + path;
    return command_output("curl -sS --max-time 60 --resolve localhost:" + p + ":127.0.0.1 --cacert " +
                          ca_file_.string() + " " + options + " '" + url + "'");
  }

  Sandbox sandbox_;
  IoThreads io_{2};
  EchoUpstream echo_{io_};
  TestCa ca_;
  std::filesystem::path ca_file_;
  tls::TlsState certs_;
  std::unique_ptr<jellyfin::https::HttpsFront> front_;
};

}  // namespace hostdesk::test
