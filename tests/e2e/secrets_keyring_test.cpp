// The secrets store against a real Secret Service: gnome-keyring in a D-Bus
// session of the test's own, with a scratch HOME and XDG_RUNTIME_DIR.
//
// A process talks to one session bus for its whole life (GLib keeps the
// connection), so each case runs the store's calls in a forked child that
// is pointed at its own bus and reports back in "key=value" lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>

#include "logging/redaction.h"
#include "secrets/secrets.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::secrets {
namespace {

namespace fs = std::filesystem;

using Report = std::map<std::string, std::string>;

// dbus-run-session with gnome-keyring inside, alive while this object is.
class KeyringSession {
 public:
  // The state the script leaves behind before it publishes the address: a login collection that is
  // open, one that was created and then locked, or a bus on which the script started no keyring.
  enum class Keyring { unlocked, locked, none };

  KeyringSession(const test::Sandbox& box, Keyring keyring) {
    const fs::path home = box.path("home");
    const fs::path runtime = box.path("run");
    fs::create_directories(home);
    // The XDG base directory rules want the runtime folder open to its owner only, so the mode is
    // set outright and not left to the umask.
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    address_file_ = box.path("bus-address");
    std::string script;
    if (keyring != Keyring::none) {
      // Given a password on stdin, the daemon creates and opens the login collection in the empty
      // HOME, so this step has to come before the lock below. If it fails, the shell ends before
      // it writes the address, and address() returns an empty string.
      script += "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3; ";
    }
    if (keyring == Keyring::locked) {
      script +=
          "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
          "--method org.freedesktop.Secret.Service.Lock "
          "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null || exit 4; ";
    }
    // The address is written last, so its presence means the steps before it succeeded. The path
    // comes through the environment and needs no quoting in the script. `cat` then holds the
    // session open until the write end of the stdin pipe is closed.
    script += "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$ADDRESS_FILE\"; exec cat >/dev/null";
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::setpgid(0, 0);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      setenv("ADDRESS_FILE", address_file_.c_str(), 1);
      unsetenv("DISPLAY");
      // The child must not inherit the bus of the desktop or the test runner; dbus-run-session
      // sets the variable anew for the script.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }

  ~KeyringSession() {
    if (stdin_ >= 0) ::close(stdin_);  // ends `cat`, then the session and its daemons
    if (pid_ > 0 && !exited_) {
      int status = 0;
      // The child made itself a process group leader, so after ten seconds the negative pid also
      // reaches the processes that stayed in its group. The wait that follows reaps the leader.
      if (!test::wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                          std::chrono::seconds(10))) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  // The bus address once the keyring is ready; empty when it never came up.
  std::string address() {
    test::wait_for(
        [&] {
          // The trailing newline shows that the whole address was written, so a half-written file
          // is not accepted.
          if (test::Sandbox::read(address_file_).ends_with("\n")) return true;
          // Remembers that the child was reaped here: a later waitpid could not return its pid
          // again, and the destructor would wait in vain and then signal an old process group.
          exited_ = exited_ || ::waitpid(pid_, nullptr, WNOHANG) == pid_;  // the session gave up
          return exited_;
        },
        std::chrono::seconds(30));
    std::string a = test::Sandbox::read(address_file_);
    if (!a.empty()) a.pop_back();
    return a;
  }

 private:
  fs::path address_file_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
};

// Runs `body` in a child that uses the bus at `address`; a child that does
// not finish in time (an unlock prompt would block it) fails the case.
Report in_child(const std::string& address, const std::function<void(Report&)>& body) {
  int out[2];
  if (::pipe(out) != 0) return {{"error", "pipe"}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Set before `body` makes its first call, because the connection GLib opens then is kept for
    // the life of the child.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv(std::string(kDuckdnsTokenVariable).c_str());
    Report r;
    body(r);
    std::string text;
    // Values have to stay on one line, since the parent splits at newlines. The child then leaves
    // through _exit, so destructors of the test's objects, such as the session's, do not run in
    // this copy of the process.
    for (const auto& [k, v] : r) text += k + "=" + v + "\n";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll only leads back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file arrives once the child's write end is closed too, which is why the parent closed
    // its own copy before reading.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // A child stuck in a call is killed about 65 seconds after the start: 60 for reading and 5 here.
  // Anything it had written is dropped in favour of the error entry.
  if (!test::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {{"error", "the store's calls did not finish (waiting for a prompt?)"}};
  }
  Report r;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    const std::size_t eq = line.find('=');
    // Splits at the first '=' only, so a value may contain more of them: "delete=ok" has it at
    // index 6 and gives the key "delete" and the value "ok".
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return r;
}

// What secret-tool (a separate client of the same service) finds.
std::string keyring_lookup(std::string_view name) {
  // The command inherits the caller's environment, so within in_child it asks the bus of that
  // child. No match gives an empty string.
  const std::string cmd =
      "secret-tool lookup service CorvanithHostdesk username " + std::string(name) + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool registered(std::string_view text) {
  // The list belongs to the process, so this has to run in the same child as the store() call it
  // checks.
  const auto all = logging::redaction_list().entries();
  return std::find(all.begin(), all.end(), text) != all.end();
}

std::string mode_text(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  // Keeps the nine permission bits, so a regular file with mode 0100600 gives "600".
  return fmt::format("{:o}", st.st_mode & 0777);
}

TEST(SecretsKeyring, StoreLoadDeleteThroughTheSecretService) {
  test::Sandbox box(false);
  // Declared after the sandbox and so destroyed before it: the daemons end while their folders are
  // still in place.
  KeyringSession session(box, KeyringSession::Keyring::unlocked);
  const std::string address = session.address();
  ASSERT_FALSE(address.empty()) << "gnome-keyring did not come up";
  const fs::path file = box.path("config/secrets.json");
  // An older copy in the file, so that the store has something to clear away once the keyring
  // holds the new value.
  box.write("config/secrets.json", R"({"jellyfin-token":"older-copy-in-file"})");

  const Report r = in_child(address, [&](Report& out) {
    out["store"] = store(file, kJellyfinToken, "keyring-jelly-1") ? "ok" : "failed";
    out["file_after_store"] = fs::exists(file) ? "present" : "gone";
    out["keyring_has"] = keyring_lookup(kJellyfinToken);
    out["registered"] = registered("keyring-jelly-1") ? "yes" : "no";
    // A copy in the file does not win over the secret service.
    test::Sandbox::read(file);
    ::mkdir(file.parent_path().c_str(), 0700);
    // Written directly, not through store(), so that the two places disagree about the Jellyfin
    // token and only the file knows the Plex one.
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(R"({"jellyfin-token":"file-value","plex-token":"file-plex"})", f);
    std::fclose(f);
    out["load"] = load(file, kJellyfinToken).value_or("<none>");
    out["load_plex_from_file"] = load(file, kPlexToken).value_or("<none>");
    out["delete"] = delete_secret(file, kJellyfinToken) ? "ok" : "failed";
    out["keyring_after_delete"] = keyring_lookup(kJellyfinToken);
    out["file_after_delete"] = test::Sandbox::read(file);
    out["load_after_delete"] = load(file, kJellyfinToken).value_or("<none>");
    // This token was never stored in either place; deleting it still has to count as success.
    out["delete_missing"] = delete_secret(file, kDuckdnsToken) ? "ok" : "failed";
  });
  // The message is evaluated only when the assertion fails, so at("error") is not reached without
  // that key.
  ASSERT_EQ(r.count("error"), 0u) << r.at("error");
  EXPECT_EQ(r.at("store"), "ok");
  EXPECT_EQ(r.at("file_after_store"), "gone");  // its only entry moved to the keyring
  EXPECT_EQ(r.at("keyring_has"), "keyring-jelly-1");
  EXPECT_EQ(r.at("registered"), "yes");
  EXPECT_EQ(r.at("load"), "keyring-jelly-1");
  EXPECT_EQ(r.at("load_plex_from_file"), "file-plex");
  EXPECT_EQ(r.at("delete"), "ok");
  EXPECT_EQ(r.at("keyring_after_delete"), "");
  // The delete removes the token from the file as well, but the file stays because another entry
  // is left in it.
  EXPECT_EQ(r.at("file_after_delete"), R"({"plex-token":"file-plex"})");
  EXPECT_EQ(r.at("load_after_delete"), "<none>");
  EXPECT_EQ(r.at("delete_missing"), "ok");
}

TEST(SecretsKeyring, ALockedOrMissingCollectionFallsBackToTheFileWithoutPrompting) {
  for (const auto keyring : {KeyringSession::Keyring::locked, KeyringSession::Keyring::none}) {
    const char* name = keyring == KeyringSession::Keyring::locked ? "locked" : "no keyring";
    test::Sandbox box(false);
    KeyringSession session(box, keyring);
    const std::string address = session.address();
    ASSERT_FALSE(address.empty()) << name;
    const fs::path file = box.path("config/secrets.json");
    // If the store asked for an unlock, the call would block and the report would hold "error", so
    // the check below also proves that no prompt was waited for.
    const Report r = in_child(address, [&](Report& out) {
      out["store"] = store(file, kPlexToken, "fallback-plex-1") ? "ok" : "failed";
      out["file"] = test::Sandbox::read(file);
      out["mode"] = mode_text(file);
      out["load"] = load(file, kPlexToken).value_or("<none>");
    });
    ASSERT_EQ(r.count("error"), 0u) << name << ": " << r.at("error");
    EXPECT_EQ(r.at("store"), "ok") << name;
    EXPECT_EQ(r.at("file"), R"({"plex-token":"fallback-plex-1"})") << name;
    EXPECT_EQ(r.at("mode"), "600") << name;
    EXPECT_EQ(r.at("load"), "fallback-plex-1") << name;
    EXPECT_EQ(keyring_lookup(kPlexToken), "") << name;
  }
}

}  // namespace
}  // namespace hostdesk::secrets
