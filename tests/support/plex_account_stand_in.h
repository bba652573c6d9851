#pragma once
// A loopback stand-in for the Plex account service over HTTPS (a TestCa
// certificate for 127.0.0.1): link codes approved after a number of polls,
// the user, the resource list, the server's section XML and the shares,
// with scripted answers per route and the same request log as the server
// stand-in. Routes: "POST /api/v2/pins", "GET /api/v2/pins/{id}",
// "GET /api/v2/user", "GET /api/v2/resources", "GET /api/servers/{id}",
// "POST /api/v2/shared_servers", "PUT /api/servers/{id}/shared_servers/{id}",
// "DELETE /api/v2/shared_servers/{id}".

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "support/plex_server_stand_in.h"
#include "support/test_ca.h"

namespace hostdesk::test {

class PlexAccountStandIn {
 public:
  PlexAccountStandIn(IoThreads& io, const TestCa& ca, std::filesystem::path ca_file);
  ~PlexAccountStandIn();

  std::string base() const;  // "https://127.0.0.1:PORT"
  config::Endpoint endpoint() const { return {base(), ca_file_.string()}; }

  // The next pins: `expires_in` as the member (null: left out), approved
  // with `token` once polled `polls` times (-1: never).
  void set_pin(nlohmann::json expires_in, int polls, std::string token);
  // The user answer for the approved token (other tokens get 401).
  void set_user(nlohmann::json user);
  void set_resources(nlohmann::json resources);
  void set_server_xml(std::string xml);
  // The answer to an invite: {"id", "invitedId", "invited"}.
  void set_invite_answer(nlohmann::json answer);
  // Share ids the service knows (a removal of another answers 404).
  void set_shares(std::set<std::string> shares);
  std::set<std::string> shares() const;

  // Answers every held request (503) and holds none from now on.
  void end_hangs() { *stopping_ = true; }

  StandInScript& script() { return script_; }
  std::vector<LoggedRequest> requests() const { return script_.requests(); }
  std::size_t count(const std::string& route) const { return script_.count(route); }

 private:
  platform::http::Response answer(const platform::http::Request& req, const std::string& route);

  mutable std::mutex mutex_;
  std::filesystem::path ca_file_;
  nlohmann::json expires_in_ = 1800;
  int approve_after_ = -1;
  std::string approved_token_ = "tok-approved";
  std::uint64_t next_pin_ = 7000;
  std::map<std::uint64_t, int> polls_;
  nlohmann::json user_ = {{"username", "alice"}, {"title", "Alice"}};
  nlohmann::json resources_ = nlohmann::json::array();
  std::string server_xml_ = "<MediaContainer/>";
  nlohmann::json invite_answer_ = {{"id", "9001"}, {"invitedId", "55"}, {"invited", {{"id", "55"}, {"username", "bob"}}}};
  std::set<std::string> shares_;
  StandInScript script_;
  std::shared_ptr<bool> stopping_ = std::make_shared<bool>(false);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test
