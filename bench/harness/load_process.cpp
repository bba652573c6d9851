/*
 * Starts and ends the measured server as a child process, and reads the CPU, descriptor and load
 * figures around it. Parent and child meet in a scratch folder: start() forks and polls for the
 * port file, the child writes it through publish_port_and_wait and then sleeps until a signal, and
 * stop() sends that signal, reaps the child and empties the folder.
 */
#include "harness/load_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace hostdesk::bench {

namespace {
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr int kStartPolls = 500;  // 5 s
}  // namespace

std::unique_ptr<ServerChild> ServerChild::start(const char* self, const std::string& tool,
                                                const std::vector<std::string>& args) {
  std::string dir = "/tmp/" + tool + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return nullptr;
  }
  // Owns the child and folder from here on, so an early return cleans up through the destructor.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<ServerChild> child(new ServerChild());
  child->dir_ = dir;
  const std::string port_file = dir + "/port";
  std::vector<std::string> argv_text = {self, "--serve", port_file};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_text, which must not change after this. It is built
  // before the fork, so the child only has to call execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  child->pid_ = ::fork();
  if (child->pid_ == 0) {
    ::execv(self, argv.data());
    ::_exit(127);
  }
  // Ends early once a port is read, or at once when fork failed and pid_ is -1.
  for (int i = 0; i < kStartPolls && child->port_ == 0 && child->pid_ > 0; ++i) {
    std::this_thread::sleep_for(kStartPoll);
    std::ifstream f(port_file);
    int p = 0;
    if (f >> p) child->port_ = static_cast<std::uint16_t>(p);
  }
  if (child->port_ == 0) {
    std::fprintf(stderr, "server did not start\n");
    return nullptr;  // the destructor ends the child
  }
  return child;
}

ServerChild::~ServerChild() { stop(); }

void ServerChild::stop() {
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // rmdir removes only an empty folder, so both possible files go first.
    std::remove((dir_ + "/port").c_str());
    std::remove((dir_ + "/port.tmp").c_str());
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

void publish_port_and_wait(const std::string& port_file, std::uint16_t port) {
  // Written aside and renamed, so the tool never reads half a number.
  { std::ofstream(port_file + ".tmp") << port << "\n"; }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // sigwait needs the signals blocked; otherwise their default action would end the process before
  // it returns.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

CpuSecs process_cpu_secs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. The text after it starts at field 3; 14 and 15 are user and
  // system time in clock ticks, so 250 ticks at 100 a second give 2.5 s.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

double own_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void raise_fd_limit() {
  constexpr rlim_t kWanted = 65536;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // Never lowers the soft limit below what it was: 1,024 under a hard limit of 4,096 becomes
  // 4,096, and 100,000 stays.
  r.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(r.rlim_cur, kWanted), r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace hostdesk::bench
