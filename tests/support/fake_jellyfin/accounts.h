#pragma once
// The users and Quick Connect codes of the stand-in Jellyfin, kept in memory
// for the life of the process:
//   GET    /Users                 every user, in the order they were made
//   POST   /Users/New             {"Name", "Password"}: a new user (names may
//                                 repeat), its object as the answer
//   GET    /Users/{id}            one user with its Policy
//   DELETE /Users/{id}            removes the user
//   POST   /Users/{id}/Policy     replaces the user's Policy with the body
//   POST   /QuickConnect/Authorize?code=&userId=
//                                 a registered code for a known user: "true"
//                                 answers 200 true, "204" an empty 204,
//                                 "false" 200 false; 404 for an unknown code
//                                 or user
// Configuration keys (fake-jellyfin.json):
//   "accounts": [{"Id", "Name", "Policy"}, ..]   the users at start (a
//                                 missing Policy is the one a new user gets)
//   "quick_connect_codes": {code: "true" | "204" | "false"}

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_jellyfin {

struct Answer {
  int status = 200;
  std::string body;  // JSON text, or empty
};

using Query = std::vector<std::pair<std::string, std::string>>;

class Accounts {
 public:
  explicit Accounts(const nlohmann::json& config);

  // The answer when `route` is one of the routes above, else none.
  std::optional<Answer> handle(const std::string& method, const std::string& route, const Query& query,
                               const std::string& body);

 private:
  nlohmann::json* find(const std::string& id);

  nlohmann::json users_ = nlohmann::json::array();
  nlohmann::json codes_ = nlohmann::json::object();
  unsigned next_id_ = 1;
};

}  // namespace fake_jellyfin
