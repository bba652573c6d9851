#pragma once
// Environment variables set for the life of an object; the previous values
// (or their absence) come back when it goes away.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostdesk::test {

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value)
      : ScopedEnv(std::vector<std::pair<std::string, std::string>>{{name, value}}) {}
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace hostdesk::test
