// A cache write that fails: the program's server (an App with its relay on
// the Syncplay port) runs in a child process whose file-size limit
// (RLIMIT_FSIZE) is below one chunk, with SIGXFSZ ignored so that the write
// fails instead of killing it. The seeder's PUT gets the 500 and what was
// stored before stays served.
//
// The child is this test program run again: the environment below notices
// the variable and serves until its standard input closes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <future>

#include "orchestrator/app.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "relay/relay_types.h"
#include "relay_member.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

extern char** environ;

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kChildPort = "HOSTDESK_RELAY_WRITE_LIMIT_PORT";
// Below one 4 MiB chunk, above everything else the child writes.
constexpr rlim_t kFileSizeLimit = 3u << 20;

// ---- The child: the program's server until standard input closes ----

// Returns only on a failure to start (the exit code); otherwise the process
// ends here, without tearing the server down.
int serve_until_stdin_closes(std::uint16_t port) {
  platform::Runtime runtime(2);
  orchestrator::AppOptions o;
  o.executor = runtime.executor();
  o.lan_ipv4 = [] { return std::optional<std::string>("192.168.1.10"); };
  o.free_disk_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  o.managed_by = std::optional<std::string>();
  auto dirs = paths::app_dirs();
  if (!dirs) return 2;
  auto app = orchestrator::App::create(
      *dirs, [] {}, std::move(o));
  auto s = app->settings();
  s.syncplay.enabled = true;
  s.syncplay.port = port;
  s.syncplay.file_relay = true;
  if (!app->save_settings(s)) return 3;
  auto applied = boost::asio::co_spawn(runtime.executor(), app->apply(), boost::asio::use_future);
  if (applied.wait_for(30s) != std::future_status::ready) return 4;
  if (app->syncplay_port() != port) return 5;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::_Exit(0);
}

class ChildServer : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* port = std::getenv(kChildPort);
    if (port == nullptr) return;
    // Leave at once: nothing of the test run is wanted in the child.
    std::_Exit(serve_until_stdin_closes(static_cast<std::uint16_t>(std::atoi(port))));
  }
};
[[maybe_unused]] ::testing::Environment* const child_server =
    ::testing::AddGlobalTestEnvironment(new ChildServer);

// ---- The parent ----

class LimitedChild {
 public:
  // Runs this program again with the file-size limit, in the current
  // CORVANITHHOSTDESK_HOME, serving the Syncplay port `port`.
  LimitedChild(std::uint16_t port, rlim_t limit) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is built before the fork: between fork and
    // exec only async-signal-safe calls are made.
    std::string filter =
        "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
        ".*";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildPort) + "=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      struct rlimit rl {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &rl);
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~LimitedChild() { stop(); }

  // Waits for the child's "ready" line.
  bool ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char buf[4096];
      auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("\nready\n") != std::string::npos || seen.starts_with("ready\n")) return true;
    }
    return false;
  }

  // Closes its standard input and reaps it; a child that does not leave is
  // killed.
  int stop() {
    if (pid_ <= 0) return status_;
    ::close(stdin_);
    int status = 0;
    const bool gone = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(stdout_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
};

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string get_head(const std::string& id, const std::string& token, const std::string& range) {
  return "GET /corvanith/files/" + id + "?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n";
}

TEST(RelayWriteLimit, AFailedWriteAnswers500AndKeepsWhatWasStored) {
  Sandbox sandbox;
  const std::uint16_t port = unused_port();
  LimitedChild child(port, kFileSizeLimit);
  ASSERT_TRUE(child.ready(60s)) << "the child serves the Syncplay port";

  Member seed(port, "seed", "movie");
  Member view(port, "view", "movie");
  // Chunk 0 is 4 MiB, above the limit; chunk 1 is 100,000 bytes.
  const std::string data = relay_file_bytes(relay::kChunkSize + 100'000);
  seed.ext(
      "offer",
      {{"files",
        json::array({{{"name", "film.mkv"}, {"size", data.size()}, {"quickHash", std::string(64, 'f')}}})}});
  auto list = view.list_where([](const json& l) { return !l.empty(); });
  ASSERT_TRUE(list);
  const std::string id = (*list)[0]["id"];

  // Chunk 1 first: a reader at its start asks for it alone.
  const std::string tail_range = "Range: bytes=" + std::to_string(relay::kChunkSize) + "-\r\n";
  auto tail =
      std::async(std::launch::async, [&] { return send_http(port, get_head(id, view.token, tail_range)); });
  auto ask = seed.next("upload");
  ASSERT_TRUE(ask);
  ASSERT_EQ((*ask)["offset"], relay::kChunkSize);
  ASSERT_EQ((*ask)["length"], 100'000);
  auto stored = send_http(port,
                          "PUT /corvanith/upload/" + (*ask)["id"].get<std::string>() +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-corvanith-session: " + seed.token +
                              "\r\nContent-Length: 100000\r\n\r\n",
                          std::string_view(data).substr(relay::kChunkSize));
  EXPECT_EQ(stored.status, 204u);
  EXPECT_TRUE(tail.get().body == data.substr(relay::kChunkSize));

  // Chunk 0 cannot be written past the limit.
  LineClient whole(port);
  ASSERT_TRUE(whole.send(get_head(id, view.token, "")));
  ask = seed.next("upload");
  ASSERT_TRUE(ask);
  ASSERT_EQ((*ask)["offset"], 0);
  ASSERT_EQ((*ask)["length"], relay::kChunkSize);
  LineClient up(port);
  ASSERT_TRUE(up.send("PUT /corvanith/upload/" + (*ask)["id"].get<std::string>() +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + seed.token +
                      "\r\nContent-Length: " + std::to_string(relay::kChunkSize) + "\r\n\r\n"));
  // The body goes on its own thread: the server stops reading it at the failure.
  auto body = std::async(std::launch::async,
                         [&] { return up.send(std::string_view(data).substr(0, relay::kChunkSize)); });
  auto status = up.read_line(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "HTTP/1.1 500 Internal Server Error\r\n");
  bool content_type = false;
  while (auto line = up.read_line(10s)) {
    if (line->starts_with("Content-Type")) content_type = true;
    if (*line == "\r\n") break;
  }
  EXPECT_FALSE(content_type) << "a plain text without a type of its own";
  EXPECT_EQ(up.read_bytes(18, 10s), "cache write failed");
  up.close();
  body.wait();
  whole.close();

  // What was stored before is still there and still served.
  auto again = send_http(port, get_head(id, view.token, tail_range));
  EXPECT_EQ(again.status, 206u);
  EXPECT_TRUE(again.body == data.substr(relay::kChunkSize));
  EXPECT_EQ(std::filesystem::file_size(sandbox.path("data/relay-cache/" + id + "/1")), 100'000u);

  EXPECT_EQ(child.stop(), 0) << "the child was not killed by the limit";
}

}  // namespace
}  // namespace hostdesk::test
