// The real executable's command line: help, refused switches and words, and
// a normal start that ignores unknown arguments and a bad log filter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "lib/voice_switch.h"
#include "support/desktop_session.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk {
namespace {

namespace fs = std::filesystem;

// One run of the executable with a given environment and nothing else; its
// output goes to files beside (not inside) the scratch home folder.
class Exe {
 public:
  Exe(const test::Sandbox& box, std::vector<std::string> args, std::vector<std::string> env) : box_(box) {
    home_ = box.path("home");
    fs::create_directories(home_);
    env.push_back("HOME=" + home_.string());
    env.push_back("PATH=/usr/bin:/bin");
    out_ = box.path("stdout");
    err_ = box.path("stderr");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      if (::chdir(home_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(HOSTDESK_EXE_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(HOSTDESK_EXE_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Exe() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or -1 when it did not end within the time.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = 0;
    const bool ended = test::wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return test::Sandbox::read(out_); }
  std::string err() const { return test::Sandbox::read(err_); }
  // Everything under the scratch home folder.
  std::vector<std::string> home_files() const {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(home_)) all.push_back(e.path().string());
    return all;
  }

 private:
  const test::Sandbox& box_;
  fs::path home_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int code;
  std::string out;
  std::string err;
};

TEST(Cli, RowsThatEndBeforeStartUpTouchNoFile) {
  // Help goes to standard output with one more line feed after the text.
  const std::string help = std::string(lib::help_text()) + "\n";
  const std::string env_error =
      "error: CORVANITHHOSTDESK_VOICE must be on or off (voice uses the Syncplay port, no extra port to "
      "open); "
      "got \"loud\"\n";
  const std::vector<Case> cases = {
      {"help", {"--help"}, {}, 0, help, ""},
      {"short help", {"-h"}, {}, 0, help, ""},
      {"help then voice", {"--help", "--voice"}, {}, 0, help, ""},
      {"help beats a bad variable", {"--help"}, {"CORVANITHHOSTDESK_VOICE=loud"}, 0, help, ""},
      {"both switches",
       {"--voice", "--no-voice"},
       {},
       2,
       "",
       "error: pass only one of --voice and --no-voice\n"},
      {"conflict before help",
       {"--voice", "--no-voice", "--help"},
       {},
       2,
       "",
       "error: pass only one of --voice and --no-voice\n"},
      {"bad variable word", {}, {"CORVANITHHOSTDESK_VOICE= Loud "}, 2, "", env_error},
  };
  for (const auto& c : cases) {
    test::Sandbox box(false);
    Exe exe(box, c.args, c.env);
    EXPECT_EQ(exe.wait(), c.code) << c.name;
    EXPECT_EQ(exe.out(), c.out) << c.name;
    EXPECT_EQ(exe.err(), c.err) << c.name;
    EXPECT_EQ(exe.home_files(), std::vector<std::string>{}) << c.name;
  }
}

TEST(Cli, StartsDespiteUnknownArgumentsAndABadLogFilter) {
  // The program starts its window, so it runs on a private display and bus.
  test::DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path err = session.box().path("stderr");
  // A switch given with a value is no switch: it is ignored, as is the
  // filter directive that does not parse (the default filter applies, which
  // lets this program's info lines through).
  test::Child app = session.spawn({"sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"", HOSTDESK_EXE_PATH,
                                   "--voice=off", "--frobnicate", "--minimized"},
                                  {{"CORVANITHHOSTDESK_LOG", "nonsense=loud"}, {"ERR_FILE", err.string()}});
  const auto started = [&] {
    return test::Sandbox::read(err).find("corvanithhostdesk_lib::lib: starting") != std::string::npos;
  };
  ASSERT_TRUE(test::wait_for(started, std::chrono::seconds(60))) << test::Sandbox::read(err);
  EXPECT_NE(test::Sandbox::read(err).find("minimized=true"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(app.pid()) / "task")) {
    std::string n = test::Sandbox::read(t.path() / "comm");
    if (!n.empty() && n.back() == '\n') n.pop_back();
    names.push_back(n);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "corvanith"), names.end());
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << test::Sandbox::read(err);
}

}  // namespace
}  // namespace hostdesk
