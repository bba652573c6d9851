#pragma once
// A library folder in a sandbox whose files carry chosen modification
// times, seen from a stepped clock, and a snapshot of a whole tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "platform/clock.h"
#include "support/sandbox.h"

namespace hostdesk::jellyfin::sort {

class SortFolder : public ::testing::Test {
 protected:
  // Files are old enough to move unless a test says otherwise.
  static constexpr std::chrono::seconds kOld{3600};

  test::Sandbox box_{false};
  platform::ManualClock clock_;
  std::filesystem::path folder_ = box_.path("tv");
  std::filesystem::path log_ = box_.path("data/jellyfin-sort-log.json");

  void SetUp() override { std::filesystem::create_directories(folder_); }

  // A file of the folder, modified `age` before the clock's time.
  std::filesystem::path put(const std::string& rel, std::chrono::seconds age = kOld,
                            const std::string& content = "") {
    const auto p = box_.write("tv/" + rel, content.empty() ? rel : content);
    set_age(p, age);
    return p;
  }

  void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
    const auto when =
        std::chrono::duration_cast<std::chrono::seconds>((clock_.now_wall() - age).time_since_epoch());
    const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // Every entry below `root`: relative name to (kind, bytes, mtime).
  using Tree = std::map<std::string, std::tuple<char, std::string, std::int64_t>>;
  static Tree snapshot(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      const std::string rel = std::filesystem::relative(e.path(), root).string();
      if (S_ISDIR(st.st_mode))
        tree[rel] = {'d', "", 0};
      else
        tree[rel] = {'f', test::Sandbox::read(e.path()),
                     st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    return tree;
  }
};

}  // namespace hostdesk::jellyfin::sort
