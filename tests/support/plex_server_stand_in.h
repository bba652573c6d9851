#pragma once
// A loopback stand-in for the user's Plex Media Server (plain HTTP on
// 127.0.0.1): /identity, the server's name, the libraries (list, add,
// remove, replace folders, scan) and the preferences, over a library table.
// Each route can be given scripted answers (a status with a body, a body
// that is not JSON, a hang); every request is logged with its method, raw
// path, raw query and headers in order (the HTTP parser keeps fields of
// one name together, so a repeated name shows after its first field).
//
//   PlexServerStandIn plex(io);
//   plex.set_identity({{"machineIdentifier", "m1"}, {"claimed", true}});
//   plex.script("GET /identity", {{.status = 500}});

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/message.h"
#include "platform/http/url.h"
#include "support/http_test_server.h"

namespace hostdesk::test {

struct StandInReply {
  unsigned status = 200;
  std::string body{};
  bool hang = false;  // no answer until the stand-in stops
};

struct LoggedRequest {
  std::string method;
  std::string path;   // raw, not decoded
  std::string query;  // raw
  platform::http::Headers headers;
  std::string body;
  // Decoded query pairs, in order.
  platform::http::Pairs pairs() const;
};

// The scripted answers and the request log both stand-ins keep. Routes are
// named "METHOD /path" with "{key}" / "{id}" for a variable segment.
class StandInScript {
 public:
  void script(const std::string& route, std::vector<StandInReply> replies);
  std::optional<StandInReply> next(const std::string& route);
  void log(const platform::http::Request& req, const std::string& route);
  std::vector<LoggedRequest> requests() const;
  // Requests whose route is `route`.
  std::size_t count(const std::string& route) const;
  void clear_log();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<StandInReply>> scripts_;
  std::vector<LoggedRequest> log_;
  std::vector<std::string> routes_;
};

// Answers a held request once `stopping` is set (or after a minute).
asio::awaitable<platform::http::Response> hang_until(std::shared_ptr<bool> stopping);

class PlexServerStandIn {
 public:
  struct Library {
    std::string key;
    std::string title;
    std::string type;
    std::string agent;
    std::string scanner;
    std::string language;
    std::vector<std::string> locations;
    bool operator==(const Library&) const = default;
  };

  explicit PlexServerStandIn(IoThreads& io);
  ~PlexServerStandIn();
  std::uint16_t port() const { return server_->port(); }

  // The members of /identity's MediaContainer.
  void set_identity(nlohmann::json container);
  void set_friendly_name(std::string name);
  // When set, every route but /identity answers 401 without this token.
  void require_token(std::optional<std::string> token);
  void set_libraries(std::vector<Library> libraries);
  std::vector<Library> libraries() const;
  // The customConnections preference; none leaves the entry out.
  void set_custom_connections(std::optional<std::string> value);
  std::optional<std::string> custom_connections() const;

  StandInScript& script() { return script_; }
  std::vector<LoggedRequest> requests() const { return script_.requests(); }
  std::size_t count(const std::string& route) const { return script_.count(route); }

 private:
  platform::http::Response answer(const platform::http::Request& req, const std::string& route);

  mutable std::mutex mutex_;
  nlohmann::json identity_ = nlohmann::json::object();
  std::string friendly_name_ = "Stand-in Plex";
  std::optional<std::string> token_;
  std::vector<Library> libraries_;
  std::optional<std::string> custom_connections_;
  int next_key_ = 100;
  StandInScript script_;
  std::shared_ptr<bool> stopping_ = std::make_shared<bool>(false);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test
