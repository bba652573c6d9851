// A stand-in for the Jellyfin server program: it takes Jellyfin's command
// line, listens on 127.0.0.1 on the InternalHttpPort of <configdir>/network.xml
// and answers the three requests the host program sends:
//   GET  /System/Info/Public        (503 until ready, then the public facts)
//   POST /System/Shutdown           (204, then it exits)
//   POST /Users/AuthenticateByName  (a token for a known user, else 401)
// It prints console lines with Jellyfin's level markers and exits on SIGTERM.
//
// <configdir>/fake-jellyfin.json (optional) selects its behaviour:
//   "ready_delay_ms": n            answer 503 for the first n ms
//   "never_ready": true            answer 503 for ever
//   "crash_after_ms": n            exit with "exit_code" (3) after n ms, or
//   "crash_signal": s              die by signal s then instead
//   "ignore_sigterm": true         SIGTERM does nothing
//   "shutdown_never_answered": true  hold shutdown requests open, keep running
//   "invalid_utf8_line": true      print a line that is not UTF-8, then more
//   "child_ignoring_sigterm": true start a child (same group) ignoring SIGTERM
//   "lines": [..], "stderr_lines": [..]  printed at start
//   "server_name", "id", "version", "wizard_completed", "users" {name: pw},
//   "token"                        what the replies say
// It records each start (pid, argv, environment, working folder, port) in
// <logdir>/fake-jellyfin-starts.jsonl, each request in
// <logdir>/fake-jellyfin-requests.jsonl and its child's pid in
// <logdir>/fake-jellyfin-child.pid.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const char c = static_cast<char>(sig);
  (void)!::write(g_signal_pipe[1], &c, 1);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void say(FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Options {
  std::map<std::string, std::string> flags;  // "--datadir" -> value
  Json config = Json::object();
  template <class T>
  T get(const char* key, T fallback) const {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return fallback;
    try {
      return it->get<T>();
    } catch (const std::exception&) {
      return fallback;
    }
  }
  std::string flag(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  }
};

struct Request {
  std::string method, path, body, authorization;
};

// Reads one request (head and a Content-Length body) within a few seconds.
std::optional<Request> read_request(int fd) {
  std::string data;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (want == 0) {
        std::smatch m;
        const std::string head = data.substr(0, head_end);
        static const std::regex kLength("\r\ncontent-length:[ \t]*([0-9]+)", std::regex::icase);
        want = head_end + 4;
        if (std::regex_search(head, m, kLength)) want += std::stoul(m[1]);
      }
      if (data.size() >= want) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request r;
  const std::string head = data.substr(0, head_end);
  const auto line_end = head.find("\r\n");
  std::istringstream first(head.substr(0, line_end));
  first >> r.method >> r.path;
  static const std::regex kAuth("\r\nauthorization:[ \t]*([^\r]*)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(head, m, kAuth)) r.authorization = m[1];
  r.body = data.substr(head_end + 4, want - head_end - 4);
  return r;
}

void reply(int fd, int status, const std::string& reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!body.empty()) out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

std::optional<int> read_port(const std::string& config_dir) {
  auto text = read_file(config_dir + "/network.xml");
  if (!text) return std::nullopt;
  std::smatch m;
  static const std::regex kPort("<InternalHttpPort>\\s*([0-9]+)\\s*</InternalHttpPort>");
  if (!std::regex_search(*text, m, kPort)) return std::nullopt;
  return std::stoi(m[1]);
}

void record_start(const Options& o, const std::vector<std::string>& argv, int port) {
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  char cwd[4096] = {};
  Json start = {{"pid", ::getpid()},
                {"argv", argv},
                {"env", env},
                {"port", port},
                {"cwd", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()}};
  append_line(o.flag("--logdir") + "/fake-jellyfin-starts.jsonl", json_text(start));
}

// A child in the same process group that ignores SIGTERM and sleeps.
void start_stubborn_child(const Options& o) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (pid > 0) {
    std::ofstream(o.flag("--logdir") + "/fake-jellyfin-child.pid") << pid << "\n";
    say(stdout, "[INF] Started transcoder child " + std::to_string(pid));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) o.flags[args[i]] = args[i + 1];
  for (const char* needed : {"--datadir", "--configdir", "--cachedir", "--logdir", "--webdir"}) {
    if (o.flag(needed).empty()) {
      say(stderr, std::string("[FTL] missing ") + needed);
      return 2;
    }
  }
  if (auto text = read_file(o.flag("--configdir") + "/fake-jellyfin.json")) {
    o.config = Json::parse(*text, nullptr, false);
    if (!o.config.is_object()) {
      say(stderr, "[FTL] fake-jellyfin.json is not a JSON object");
      return 2;
    }
  }
  const auto port = read_port(o.flag("--configdir"));
  record_start(o, args, port.value_or(0));
  if (!port) {
    say(stderr, "[FTL] no InternalHttpPort in network.xml");
    return 2;
  }

  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  if (o.get("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    say(stderr, "[FTL] could not listen on 127.0.0.1:" + std::to_string(*port) + ": " + std::strerror(errno));
    return 1;
  }

  say(stdout, "[INF] Jellyfin version: " + o.get<std::string>("version", "12.1.0"));
  for (const auto& line : o.get("lines", std::vector<std::string>{})) say(stdout, line);
  for (const auto& line : o.get("stderr_lines", std::vector<std::string>{})) say(stderr, line);
  if (o.get("invalid_utf8_line", false)) {
    say(stdout, "[WRN] bad bytes \xff\xfe here");
    say(stdout, "[INF] after the bad line");
  }
  if (o.get("child_ignoring_sigterm", false)) start_stubborn_child(o);
  say(stdout, "[INF] Kestrel is listening on 127.0.0.1:" + std::to_string(*port));

  const auto started = Clock::now();
  const auto ready_at = started + std::chrono::milliseconds(o.get("ready_delay_ms", 0));
  const bool never_ready = o.get("never_ready", false);
  const long crash_after = o.get("crash_after_ms", -1L);
  const std::optional<long> crash_ms = crash_after >= 0 ? std::optional<long>(crash_after) : std::nullopt;
  const auto requests_log = o.flag("--logdir") + "/fake-jellyfin-requests.jsonl";
  std::vector<int> held;  // shutdown requests left unanswered
  bool exiting = false;

  while (!exiting) {
    int timeout_ms = -1;
    if (crash_ms) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            started + std::chrono::milliseconds(*crash_ms) - Clock::now())
                            .count();
      if (left <= 0) {
        say(stderr, "[ERR] Unhandled exception, crashing");
        if (const int sig = o.get("crash_signal", 0); sig > 0) {
          ::signal(sig, SIG_DFL);
          ::raise(sig);
        }
        return o.get("exit_code", 3);
      }
      timeout_ms = static_cast<int>(left);
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return 1;
    if (fds[1].revents & POLLIN) {
      char c = 0;
      while (::read(g_signal_pipe[0], &c, 1) == 1) {
        if (c == SIGTERM || c == SIGINT) {
          say(stdout, "[INF] Received a SIGTERM signal. Shutting down");
          exiting = true;
        }
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    auto req = read_request(conn);
    if (!req) {
      ::close(conn);
      continue;
    }
    append_line(requests_log, json_text({{"method", req->method},
                                         {"path", req->path},
                                         {"authorization", req->authorization},
                                         {"body", req->body}}));
    if (req->method == "GET" && req->path == "/System/Info/Public") {
      if (never_ready || Clock::now() < ready_at) {
        reply(conn, 503, "Service Unavailable", "");
      } else {
        Json info = {{"LocalAddress", "http://127.0.0.1:" + std::to_string(*port)},
                     {"ServerName", o.get<std::string>("server_name", "Fake Jellyfin")},
                     {"Version", o.get<std::string>("version", "12.1.0")},
                     {"ProductName", "Jellyfin Server"},
                     {"Id", o.get<std::string>("id", "f1e2d3c4b5a697887766554433221100")},
                     {"StartupWizardCompleted", o.get("wizard_completed", false)}};
        reply(conn, 200, "OK", json_text(info));
      }
    } else if (req->method == "POST" && req->path == "/System/Shutdown") {
      if (o.get("shutdown_never_answered", false)) {
        held.push_back(conn);
        continue;
      }
      reply(conn, 204, "No Content", "");
      say(stdout, "[INF] Shutdown requested");
      exiting = true;
    } else if (req->method == "POST" && req->path == "/Users/AuthenticateByName") {
      const Json body = Json::parse(req->body, nullptr, false);
      const auto users = o.get("users", std::map<std::string, std::string>{{"admin", "secret"}});
      const std::string name = body.is_object() ? body.value("Username", "") : "";
      const std::string pw = body.is_object() ? body.value("Pw", "") : "";
      auto it = users.find(name);
      if (it == users.end() || it->second != pw) {
        say(stdout, "[WRN] Invalid user or password entered for " + name);
        reply(conn, 401, "Unauthorized", "");
      } else {
        Json out = {{"AccessToken", o.get<std::string>("token", "fake-access-token")},
                    {"ServerId", o.get<std::string>("id", "f1e2d3c4b5a697887766554433221100")},
                    {"User", {{"Name", name}, {"Id", "u-" + name}}}};
        reply(conn, 200, "OK", json_text(out));
      }
    } else {
      reply(conn, 404, "Not Found", "");
    }
    ::close(conn);
  }
  for (int fd : held) ::close(fd);
  say(stdout, "[INF] Stopped");
  return 0;
}
