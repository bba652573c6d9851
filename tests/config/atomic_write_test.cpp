// Writing owned files: owner-only from the first moment, whole or not at all,
// and error texts that name the path and the system's reason.
#include "config/atomic_write.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/as_nobody.h"
#include "support/sandbox.h"

namespace hostdesk::config {
namespace {

namespace fs = std::filesystem;

// The link itself is measured, not what it points to, because lstat is used. If the path cannot be
// read the result is 07777, a value no test here expects, so a missing file fails the comparison
// instead of passing by chance.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists. Hidden names are included, which is how a forgotten temporary file shows up. Folders
// below are listed by name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when an
// ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, CreatesMissingFoldersOwnerOnly) {
  test::Sandbox box(false);
  // With a umask of 0 the system strips no permission bits, so the 0600 and 0700 checked below can
  // only come from the modes the write itself sets.
  UmaskGuard um(0);
  const fs::path target = box.path("a/b/c/settings.json");
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(test::Sandbox::read(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  // Each new level is checked, since a call that applies the mode only to the deepest folder would
  // leave the upper ones open.
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(box.path(d)), 0700u) << d;
  EXPECT_EQ(names_in(box.path("a/b/c")), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, ReplacesContentAndModeAndIgnoresStaleTemporaryFiles) {
  test::Sandbox box(false);
  const fs::path target = box.write("d/x.json", "old content that is longer");
  ::chmod(target.c_str(), 0644);
  // A file with this plain name must neither block the write nor be used or removed by it; the
  // listing at the end still expects it.
  box.write("d/x.json.tmp", "stale");
  // Empty content is a valid write. The old text has 26 bytes, and none of them may remain as a
  // tail.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(test::Sandbox::read(target), "");
  EXPECT_EQ(fs::file_size(target), 0u);
  // The file replaced had mode 0644, so this shows that the mode is set anew and not carried over.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(box.path("d")), (std::vector<std::string>{"x.json", "x.json.tmp"}));
}

TEST(AtomicWrite, BinaryContentIsWrittenUnchanged) {
  test::Sandbox box(false);
  std::string bytes;
  // This makes 196625 bytes, 17 more than three blocks of 64 KiB, so the length is not a round
  // number of blocks. As 7 and 256 share no factor, the pattern runs through all 256 byte values,
  // zero bytes and line ends among them.
  for (int i = 0; i < 3 * 65536 + 17; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(write_atomic(box.path("blob"), bytes));
  EXPECT_EQ(test::Sandbox::read(box.path("blob")), bytes);
}

TEST(AtomicWrite, ASymbolicLinkAtTheTargetIsReplacedNotFollowed) {
  test::Sandbox box(false);
  const fs::path elsewhere = box.write("elsewhere", "keep");
  fs::create_symlink(elsewhere, box.path("link"));
  ASSERT_TRUE(write_atomic(box.path("link"), "new"));
  // Writing through the link would have changed this file; renaming over the link swaps only the
  // directory entry.
  EXPECT_EQ(test::Sandbox::read(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(box.path("link")));
  EXPECT_EQ(test::Sandbox::read(box.path("link")), "new");
}

TEST(AtomicWrite, ErrorsNameThePathAndTheSystemText) {
  test::Sandbox box(false);
  // The parent is a file: the whole folder asked for is named.
  box.write("plain", "x");
  auto create = write_atomic(box.path("plain/sub/f.json"), "{}");
  ASSERT_FALSE(create);
  // The number is the Linux errno value, here ENOTDIR, so the expected texts hold for Linux.
  EXPECT_EQ(create.error(), "create " + box.path("plain/sub").string() + ": Not a directory (os error 20)");

  // The target is a folder: the rename fails, and no temporary file stays.
  fs::create_directories(box.path("t/settings.json"));
  // Here the temporary file is written in full and only the last step fails, as a file cannot be
  // renamed over a folder, even an empty one. Cleaning up must therefore cover the rename too.
  auto rename = write_atomic(box.path("t/settings.json"), "{}");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(),
            "rename to " + box.path("t/settings.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(box.path("t")), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  test::Sandbox box(false);
  const fs::path target = box.write("w/f.json", "old");
  // A file size limit makes the write itself fail (EFBIG) without needing
  // an unprivileged user.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered, so that
  // the write returns an error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, because a process may raise that again up to the hard limit
  // without privilege. Of the 100 bytes asked for, 8 fit, so a short first write must not be taken
  // for success.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_atomic(target, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are both restored before the first check, since ASSERT returns at once and
  // later tests share this process.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  // The middle of the temporary name varies from write to write, so only the fixed start and end
  // of the message are compared.
  EXPECT_TRUE(r.error().starts_with("write " + box.path("w").string() + "/.f.json.")) << r.error();
  EXPECT_TRUE(r.error().ends_with(".tmp: File too large (os error 27)")) << r.error();
  EXPECT_EQ(test::Sandbox::read(target), "old");
  EXPECT_EQ(names_in(box.path("w")), std::vector<std::string>{"f.json"});
}

TEST(AtomicWrite, AFolderTheUserCannotWriteGivesPermissionDenied) {
  test::Sandbox box(false);
  const fs::path dir = box.path("ro");
  const fs::path target = box.write("ro/f.json", "old");
  ::chmod(dir.c_str(), 0555);
  ::chmod(box.root().c_str(), 0755);
  // Root ignores folder modes; check as an ordinary user in a child process.
  const auto answer = test::run_as_nobody([&] {
    // The outcome is handed back as text, because a failed expectation inside the child process
    // would not be counted in the parent.
    auto r = write_atomic(target, "new");
    return r ? std::string("ok") : r.error();
  });
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(answer) << "could not drop privileges";
  const std::string& text = *answer;
  // The sandbox folder itself must be reachable by the other user.
  if (text.starts_with("create ")) GTEST_SKIP() << text;
  // Creating a file needs write permission on the folder, so it is the temporary file that cannot
  // be made. That failure is reported under "write", with the temporary path.
  EXPECT_TRUE(text.starts_with("write " + dir.string() + "/.f.json.")) << text;
  EXPECT_TRUE(text.ends_with(".tmp: Permission denied (os error 13)")) << text;
  EXPECT_EQ(test::Sandbox::read(target), "old");
}

TEST(AtomicWrite, NoFileIsEverReadableByOthersUnderAnOpenUmask) {
  test::Sandbox box(false);
  UmaskGuard um(0);
  const fs::path dir = box.path("watched");
  fs::create_directories(dir);
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  // The watch has to stand before the first write or its event is lost. A rename reports a move
  // and not a creation, so the events here come from the temporary files.
  ASSERT_GE(::inotify_add_watch(ino, dir.c_str(), IN_CREATE), 0);

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> open_to_others{0};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!done.load()) {
      // The wait ends after 20 ms at the latest, so the loop notices the done flag even when no
      // event comes.
      pollfd p{ino, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(ino, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0) {
          struct stat st {};
          // The file may already be renamed when its event is handled. Then lstat fails and the
          // event is not counted.
          if (::lstat((dir / ev->name).c_str(), &st) == 0) {
            seen.fetch_add(1);
            if ((st.st_mode & 077) != 0) open_to_others.fetch_add(1);
          }
        }
        // Records vary in length: a fixed header, then len bytes of padded name. Stepping by the
        // header alone would land inside a name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  // A large content keeps the temporary file in place longer, giving the watcher time to look at
  // it.
  const std::string big(256 * 1024, 's');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_atomic(dir / "secrets.json", big));
  done.store(true);
  // The thread reads from the descriptor, so it has to end before that is closed.
  watcher.join();
  ::close(ino);
  EXPECT_EQ(open_to_others.load(), 0);
  // Without this the test would also pass if the watcher had never caught a file.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(mode_of(dir / "secrets.json"), 0600u);
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  test::Sandbox box(false);
  const fs::path target = box.path("shared/devices.json");
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  constexpr std::size_t kSize = 64 * 1024;
  // A complete file must exist before the reader starts, or its first reads would count as bad.
  ASSERT_TRUE(write_atomic(target, std::string(kSize, 'A')));

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string s = test::Sandbox::read(target);
      // Each writer uses one letter, so a whole file has the full size and a single repeated
      // character. The size is tested first, which settles an empty read before its first
      // character matters.
      if (s.size() != kSize || s.find_first_not_of(s[0]) != std::string::npos) bad_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(kSize, static_cast<char>('B' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (!write_atomic(target, content)) failures.fetch_add(1);
      }
    });
  }
  // Writers are joined before the reader is stopped, so reading goes on through all 240 writes.
  for (auto& t : writers) t.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(names_in(box.path("shared")), std::vector<std::string>{"devices.json"});
}

// The name a real write gives its temporary file, seen as it is created.
std::string temporary_name_of_a_write(const fs::path& dir, const std::string& target_name) {
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0 || ::inotify_add_watch(ino, dir.c_str(), IN_CREATE) < 0) return {};
  // The kernel queues the events, so the write can finish first and one read afterwards still
  // finds the name.
  const bool ok = static_cast<bool>(write_atomic(dir / target_name, "{}"));
  std::string name;
  alignas(inotify_event) char buf[4096];
  // A failed write gives -1, the loop is skipped and the empty name tells the caller.
  const ssize_t n = ok ? ::read(ino, buf, sizeof buf) : -1;
  for (ssize_t off = 0; off < n && name.empty();) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    if (ev->len > 0 && std::string(ev->name) != target_name) name = ev->name;
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ::close(ino);
  return name;
}

TEST(AtomicWrite, LeftoverTemporariesOfItsOwnPatternAreRemovedAndNothingElse) {
  test::Sandbox box(false);
  const fs::path dir = box.path("config");
  fs::create_directories(dir);
  // Taking the name from a real write ties the recogniser to what the writer produces; made-up
  // names alone would not notice if the two drifted apart.
  const std::string real = temporary_name_of_a_write(dir, "settings.json");
  ASSERT_FALSE(real.empty());
  EXPECT_TRUE(is_write_temporary_name(real)) << real;

  // What a crash between write and rename leaves, beside files that only
  // look alike and must stay.
  const std::vector<std::string> leftovers{real, ".secrets.json.3f2-0-00000000abcd.tmp",
                                           ".syncplay-devices.json.1-a-0123456789ab.tmp",
                                           ".account.json.1-2-0123456789ab.tmp"};
  const std::vector<std::string> kept{
      "settings.json.tmp",                     // another program's habit
      ".settings.json.corrupt-1700000000",     // kept for the user
      ".settings.json.1-2-0123456789a.tmp",    // 11 random digits
      ".settings.json.1-2-0123456789ABC.tmp",  // capitals
      ".settings.json.1-2-0123456789abc.tmp",  // 13 random digits
      ".settings.json.1-0123456789ab.tmp",     // one part missing
      ".settings.json.x1-2-0123456789ab.tmp",  // not hex
      "settings.json.1-2-0123456789ab.tmp",    // not hidden
      "..1-2-0123456789ab.tmp",                // no target name
  };
  for (const auto& n : leftovers) box.write("config/" + n, "password");
  for (const auto& n : kept) box.write("config/" + n, "x");
  // Same pattern, but a folder, a link, and a file one level down: left alone.
  fs::create_directories(dir / ".a.1-2-0123456789ab.tmp");
  const fs::path outside = box.write("outside", "keep");
  fs::create_symlink(outside, dir / ".b.1-2-0123456789ab.tmp");
  box.write("config/sub/.c.1-2-0123456789ab.tmp", "x");

  // The count must be exactly the four leftovers, so the folder and the link of the same pattern
  // are not counted either.
  EXPECT_EQ(remove_leftover_temporaries(dir, "config"), leftovers.size());
  std::vector<std::string> expected = kept;
  // "settings.json" is here because the write that revealed the temporary name created it.
  expected.insert(expected.end(),
                  {"settings.json", ".a.1-2-0123456789ab.tmp", ".b.1-2-0123456789ab.tmp", "sub"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(test::Sandbox::read(outside), "keep");
  EXPECT_TRUE(fs::exists(box.path("config/sub/.c.1-2-0123456789ab.tmp")));
  // A folder that does not exist gives zero and no failure.
  EXPECT_EQ(remove_leftover_temporaries(box.path("missing"), "config"), 0u);
}

}  // namespace
}  // namespace hostdesk::config
