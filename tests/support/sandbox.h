#pragma once
// A scratch folder per test, set as CORVANITHHOSTDESK_HOME while it lives.

#include <filesystem>
#include <optional>
#include <string>

namespace hostdesk::test {

class Sandbox {
 public:
  // Makes a fresh folder under $TMPDIR and, when `set_home`, points
  // CORVANITHHOSTDESK_HOME at it (the previous value comes back on exit).
  explicit Sandbox(bool set_home = true);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  // Reads a whole file; empty when missing.
  static std::string read(const std::filesystem::path& p);

 private:
  std::filesystem::path root_;
  bool set_home_;
  std::optional<std::string> old_home_;
};

}  // namespace hostdesk::test
