/*
 * Gives a test its own folder and, if asked, points the home variable at it, then undoes both on
 * destruction. The environment belongs to the whole process, so sandboxes that set it must be
 * destroyed in reverse order of creation.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hostdesk::test {

namespace fs = std::filesystem;

Sandbox::Sandbox(bool set_home) : set_home_(set_home) {
  std::string tmpl = (fs::temp_directory_path() / "hostdesk-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so the buffer must be writable.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  if (set_home_) {
    // Copied before setenv replaces it; an unset variable leaves old_home_ empty and is unset
    // again later.
    if (const char* old = std::getenv("CORVANITHHOSTDESK_HOME")) old_home_ = old;
    setenv("CORVANITHHOSTDESK_HOME", root_.c_str(), 1);
  }
}

Sandbox::~Sandbox() {
  if (set_home_) {
    if (old_home_) {
      setenv("CORVANITHHOSTDESK_HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("CORVANITHHOSTDESK_HOME");
    }
  }
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Runs before increment() enters the folder, so its contents can then be listed.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path Sandbox::write(const std::string& rel, const std::string& content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string Sandbox::read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hostdesk::test
