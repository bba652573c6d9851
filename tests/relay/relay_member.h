#pragma once
// A room member as the viewer application is one: an extension client of
// the Syncplay port that logs in, keeps its session token and reads the
// relay's lines; and plain HTTP requests to the same port.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/http_test_server.h"
#include "support/line_client.h"

namespace hostdesk::test {

inline std::string relay_file_bytes(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
  return s;
}

// An extension client of the Syncplay port: logs in, keeps its session
// token and reads the relay's lines.
class Member {
 public:
  Member(std::uint16_t port, const std::string& user, const std::string& room) : c_(port) {
    nlohmann::json hello = {{"username", user},
                            {"room", {{"name", room}}},
                            {"version", "1.2.255"},
                            {"realversion", "1.7.3"},
                            {"features", {{"corvanith", {{"protocol", 1}}}}}};
    EXPECT_TRUE(c_.send_line(nlohmann::json{{"Hello", hello}}.dump()));
    auto session = next("session");
    EXPECT_TRUE(session) << user;
    if (session) token = (*session)["token"];
  }

  // The body of the next {"Corvanith":{name:...}} line (the session line
  // carries its name among other keys); other lines are skipped.
  std::optional<nlohmann::json> next(std::string_view name,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = c_.read_line(left);
      if (!line) return std::nullopt;
      nlohmann::json j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("Corvanith") && j["Corvanith"].contains(name))
        return j["Corvanith"][name];
    }
    return std::nullopt;
  }
  // The next room list that satisfies `want` (earlier lists are skipped).
  template <class Want>
  std::optional<nlohmann::json> list_where(Want want) {
    while (auto l = next("files")) {
      if (want(*l)) return l;
    }
    return std::nullopt;
  }
  void ext(std::string_view name, const nlohmann::json& body) {
    EXPECT_TRUE(c_.send_line(nlohmann::json{{"Corvanith", {{name, body}}}}.dump()));
  }

  std::string token;

 private:
  LineClient c_;
};

inline RawResponse send_http(std::uint16_t port, const std::string& head, std::string_view body = {}) {
  RawConnection c(port, std::chrono::seconds(30));
  c.send(head);
  if (!body.empty()) c.send(body);
  return c.read_response();
}

}  // namespace hostdesk::test
