// A stand-in for the Jellyfin server program: it takes Jellyfin's command
// line, listens on 127.0.0.1 on the InternalHttpPort of <configdir>/network.xml
// and answers the requests the host program sends:
//   GET  /System/Info/Public        (503 until ready, then the public facts)
//   POST /System/Shutdown           (204, then it exits)
//   POST /Users/AuthenticateByName  (a session token for a known user, else 401)
//   the five /Startup calls of the first-run wizard (the administrator is
//   written to the database by POST /Startup/User)
//   GET/POST /System/Configuration (the POSTed document replaces the whole
//   configuration), the /Library/VirtualFolders calls,
//   POST /Library/Refresh, GET /Items and /Users/{id}/Items (children of
//   ParentId, paged by StartIndex and Limit), GET /Items/{id}/Images/{kind},
//   DELETE /Items/{id}, the user and Quick Connect routes of accounts.h
// Any path outside the API (not below /System, /Users, /Startup, /Library,
// /Items or /QuickConnect) is answered 200 with the request head as the
// text body, without a token.
// Every other call needs a token: one of the ApiKeys.AccessToken values of
// <datadir>/data/jellyfin.db (read at each request) or a session token it
// issued; anything else is answered 401. On its first start it creates that
// database with the Users, Permissions and ApiKeys tables.
// It prints console lines with Jellyfin's level markers and exits on SIGTERM.
//
// <configdir>/fake-jellyfin.json (optional) selects its behaviour:
//   "ready_delay_ms": n            answer 503 for the first n ms
//   "listen_port": n               listen there, not on InternalHttpPort
//   "never_ready": true            answer 503 for ever
//   "crash_after_ms": n            exit with "exit_code" (3) after n ms, or
//   "crash_signal": s              die by signal s then instead
//   "ignore_sigterm": true         SIGTERM does nothing
//   "shutdown_never_answered": true  hold shutdown requests open, keep running
//   "invalid_utf8_line": true      print a line that is not UTF-8, then more
//   "child_ignoring_sigterm": true start a child (same group) ignoring SIGTERM
//   "lines": [..], "stderr_lines": [..]  printed at start
//   "server_name", "id", "version", "wizard_completed", "users" {name: pw},
//   "user_ids" {name: id}, "token" what the replies say
//   "admin": {"id", "name"}        an administrator row written with the database
//   "libraries": [..]              the library list (Name, CollectionType,
//                                  Locations, ItemId), changed by the calls
//   "items": {parentId: [..]}      the children of each folder
//   "images": {"id/Kind": {"content_type", "size"}}  size bytes of 'i'
//   "server_configuration": {..}   what GET /System/Configuration answers
//                                  at start
//   "accounts", "quick_connect_codes"  see accounts.h
//   "script": {"METHOD /path": [{"status", "body"}, ..]}  answers taken in
//                                  turn before the normal one (path without query);
//                                  with "until_file": path, the answer waits
//                                  until that file exists (other requests go on)
// POST /fake/script (no token) appends to "script" while it runs: the body is
// an object of the same form.
// It records each start (pid, argv, environment, working folder, port, the
// descriptors it was started with) in
// <logdir>/fake-jellyfin-starts.jsonl, each request in
// <logdir>/fake-jellyfin-requests.jsonl and its child's pid in
// <logdir>/fake-jellyfin-child.pid.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"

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
  std::string head;  // request line and header lines as received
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
  r.head = head;
  const auto line_end = head.find("\r\n");
  std::istringstream first(head.substr(0, line_end));
  first >> r.method >> r.path;
  static const std::regex kAuth("\r\nauthorization:[ \t]*([^\r]*)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(head, m, kAuth)) r.authorization = m[1];
  r.body = data.substr(head_end + 4, want - head_end - 4);
  return r;
}

void reply(int fd, int status, const std::string& reason, const std::string& body,
           const std::string& content_type = "application/json; charset=utf-8") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!body.empty() && !content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}


// The paths of Jellyfin's API; the catch-all answers every other one.
bool api_route(const std::string& route) {
  for (const char* prefix : {"/System", "/Users", "/Startup", "/Library", "/Items", "/QuickConnect"}) {
    const std::string p(prefix);
    if (route == p || route.rfind(p + "/", 0) == 0) return true;
  }
  return false;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query pairs of a request target, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::stringstream in(target.substr(q + 1));
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    out.emplace_back(url_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string query_value(const std::vector<std::pair<std::string, std::string>>& q, const std::string& key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return {};
}

// The Token="..." of a MediaBrowser Authorization header.
std::string token_of(const std::string& authorization) {
  static const std::regex kToken("Token=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(authorization, m, kToken) ? std::string(m[1]) : std::string();
}

std::string database_path(const Options& o) { return o.flag("--datadir") + "/data/jellyfin.db"; }

bool exec_sql(sqlite3* db, const std::string& sql, const std::vector<std::string>& params = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Jellyfin's database as a fresh server makes it (only when there is none).
void create_database(const Options& o) {
  const std::string path = database_path(o);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  ::mkdir(o.flag("--datadir").c_str(), 0755);
  ::mkdir((o.flag("--datadir") + "/data").c_str(), 0755);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    exec_sql(db, "CREATE TABLE Users (Id TEXT PRIMARY KEY, Username TEXT NOT NULL)");
    exec_sql(db, "CREATE TABLE Permissions (Id INTEGER PRIMARY KEY, UserId TEXT, Kind INTEGER, Value INTEGER)");
    exec_sql(db,
             "CREATE TABLE ApiKeys (Id INTEGER PRIMARY KEY AUTOINCREMENT, DateCreated TEXT, "
             "DateLastActivity TEXT, Name TEXT, AccessToken TEXT)");
    const Json admin = o.config.value("admin", Json());
    if (admin.is_object()) {
      exec_sql(db, "INSERT INTO Users (Id, Username) VALUES (?1, ?2)",
               {admin.value("id", ""), admin.value("name", "")});
      exec_sql(db, "INSERT INTO Permissions (UserId, Kind, Value) VALUES (?1, 0, 1)", {admin.value("id", "")});
    }
  }
  sqlite3_close(db);
}

void add_admin_row(const Options& o, const std::string& id, const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path(o).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    exec_sql(db, "INSERT INTO Users (Id, Username) VALUES (?1, ?2)", {id, name});
    exec_sql(db, "INSERT INTO Permissions (UserId, Kind, Value) VALUES (?1, 0, 1)", {id});
  }
  sqlite3_close(db);
}

// The ApiKeys tokens as the database holds them now.
std::set<std::string> database_tokens(const Options& o) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path(o).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT AccessToken FROM ApiKeys", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        if (t != nullptr) out.insert(reinterpret_cast<const char*>(t));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::optional<int> read_port(const std::string& config_dir) {
  auto text = read_file(config_dir + "/network.xml");
  if (!text) return std::nullopt;
  std::smatch m;
  static const std::regex kPort("<InternalHttpPort>\\s*([0-9]+)\\s*</InternalHttpPort>");
  if (!std::regex_search(*text, m, kPort)) return std::nullopt;
  return std::stoi(m[1]);
}

// The descriptors this process was started with, "<fd>": "<target>".
Json open_descriptors() {
  Json out = Json::object();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == own)
      continue;
    char target[4096] = {};
    const ssize_t n = ::readlinkat(own, name.c_str(), target, sizeof target - 1);
    out[name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
  ::closedir(dir);
  return out;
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
                {"cwd", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()},
                {"fds", open_descriptors()}};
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

  create_database(o);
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
  const int listen_port = o.get("listen_port", *port);
  addr.sin_port = htons(static_cast<std::uint16_t>(listen_port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    say(stderr, "[FTL] could not listen on 127.0.0.1:" + std::to_string(listen_port) + ": " +
                    std::strerror(errno));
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
  say(stdout, "[INF] Kestrel is listening on 127.0.0.1:" + std::to_string(listen_port));

  const auto started = Clock::now();
  const auto ready_at = started + std::chrono::milliseconds(o.get("ready_delay_ms", 0));
  const bool never_ready = o.get("never_ready", false);
  const long crash_after = o.get("crash_after_ms", -1L);
  const std::optional<long> crash_ms = crash_after >= 0 ? std::optional<long>(crash_after) : std::nullopt;
  const auto requests_log = o.flag("--logdir") + "/fake-jellyfin-requests.jsonl";
  std::vector<int> held;  // shutdown requests left unanswered
  bool exiting = false;
  bool wizard_completed = o.get("wizard_completed", false);
  auto users = o.get("users", std::map<std::string, std::string>{{"admin", "secret"}});
  auto user_ids = o.get("user_ids", std::map<std::string, std::string>{});
  std::set<std::string> sessions;
  Json libraries = o.config.value("libraries", Json::array());
  Json items = o.config.value("items", Json::object());
  const Json images = o.config.value("images", Json::object());
  Json script = o.config.value("script", Json::object());
  Json server_config = o.config.value(
      "server_configuration", Json{{"QuickConnectAvailable", false}, {"ServerName", "Fake Jellyfin"}});
  fake_jellyfin::Accounts accounts(o.config);
  // Scripted answers held back until their file exists.
  struct Held {
    int fd;
    int status;
    std::string body;
    std::string until_file;
  };
  std::vector<Held> waiting;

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
    // Held answers look for their file every 20 ms.
    if (!waiting.empty()) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);
    pollfd fds[2] = {{listener, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return 1;
    std::erase_if(waiting, [](const Held& h) {
      if (::access(h.until_file.c_str(), F_OK) != 0) return false;
      reply(h.fd, h.status, reason_of(h.status), h.body, "text/plain");
      ::close(h.fd);
      return true;
    });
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
    const auto qpos = req->path.find('?');
    const std::string route = req->path.substr(0, qpos);
    const auto query = query_of(req->path);
    const std::string key = req->method + " " + route;
    if (key == "POST /fake/script") {
      // Test control: more scripted answers, appended to those still queued.
      const Json more = Json::parse(req->body, nullptr, false);
      if (more.is_object())
        for (const auto& [k, steps] : more.items())
          if (steps.is_array())
            for (const auto& step : steps) script[k].push_back(step);
      reply(conn, more.is_object() ? 204 : 400, more.is_object() ? "No Content" : "Bad Request", "");
      ::close(conn);
      continue;
    }
    if (auto sc = script.find(key); sc != script.end() && sc->is_array() && !sc->empty()) {
      const Json step = sc->front();
      sc->erase(sc->begin());
      const int status = step.value("status", 500);
      if (step.contains("until_file")) {
        waiting.push_back({conn, status, step.value("body", ""), step.value("until_file", "")});
        continue;
      }
      reply(conn, status, reason_of(status), step.value("body", ""), "text/plain");
      ::close(conn);
      continue;
    }
    if (!api_route(route)) {
      // Anything outside the API (the web client's files, say) answers with
      // the request head it received, so a test sees what a proxy sent.
      reply(conn, 200, "OK", req->head, "text/plain");
      ::close(conn);
      continue;
    }
    const bool open_route = route == "/System/Info/Public" || route == "/System/Shutdown" ||
                            route == "/Users/AuthenticateByName" || route.rfind("/Startup/", 0) == 0;
    if (!open_route) {
      const std::string token = token_of(req->authorization);
      if (token.empty() || (!sessions.contains(token) && !database_tokens(o).contains(token))) {
        reply(conn, 401, "Unauthorized", "");
        ::close(conn);
        continue;
      }
    }
    static const std::regex kImage("/Items/([^/]+)/Images/([^/]+)");
    static const std::regex kItem("/Items/([^/]+)");
    static const std::regex kUserItems("/Users/([^/]+)/Items");
    std::smatch m;
    if (req->method == "GET" && route == "/System/Info/Public") {
      if (never_ready || Clock::now() < ready_at) {
        reply(conn, 503, "Service Unavailable", "");
      } else {
        Json info = {{"LocalAddress", "http://127.0.0.1:" + std::to_string(*port)},
                     {"ServerName", o.get<std::string>("server_name", "Fake Jellyfin")},
                     {"Version", o.get<std::string>("version", "12.1.0")},
                     {"ProductName", "Jellyfin Server"},
                     {"Id", o.get<std::string>("id", "f1e2d3c4b5a697887766554433221100")},
                     {"StartupWizardCompleted", wizard_completed}};
        reply(conn, 200, "OK", json_text(info));
      }
    } else if (req->method == "POST" && route == "/System/Shutdown") {
      if (o.get("shutdown_never_answered", false)) {
        held.push_back(conn);
        continue;
      }
      reply(conn, 204, "No Content", "");
      say(stdout, "[INF] Shutdown requested");
      exiting = true;
    } else if (req->method == "POST" && route == "/Users/AuthenticateByName") {
      const Json body = Json::parse(req->body, nullptr, false);
      const std::string name = body.is_object() ? body.value("Username", "") : "";
      const std::string pw = body.is_object() ? body.value("Pw", "") : "";
      auto it = users.find(name);
      if (it == users.end() || it->second != pw) {
        say(stdout, "[WRN] Invalid user or password entered for " + name);
        reply(conn, 401, "Unauthorized", "");
      } else {
        const std::string token = o.get<std::string>("token", "fake-access-token");
        sessions.insert(token);
        const std::string id = user_ids.contains(name) ? user_ids[name] : "u-" + name;
        Json out = {{"AccessToken", token},
                    {"ServerId", o.get<std::string>("id", "f1e2d3c4b5a697887766554433221100")},
                    {"User", {{"Name", name}, {"Id", id}}}};
        reply(conn, 200, "OK", json_text(out));
      }
    } else if (route == "/Startup/Configuration" && req->method == "POST") {
      reply(conn, 204, "No Content", "");
    } else if (route == "/Startup/User" && req->method == "GET") {
      reply(conn, 200, "OK", json_text({{"Name", "root"}, {"Password", ""}}));
    } else if (route == "/Startup/User" && req->method == "POST") {
      const Json body = Json::parse(req->body, nullptr, false);
      const std::string name = body.is_object() ? body.value("Name", "") : "";
      const std::string pw = body.is_object() ? body.value("Password", "") : "";
      const std::string id = user_ids.contains(name) ? user_ids[name] : "9d8c7b6a-5f4e-3d2c-1b0a-998877665544";
      users[name] = pw;
      user_ids[name] = id;
      add_admin_row(o, id, name);
      reply(conn, 204, "No Content", "");
    } else if (route == "/Startup/RemoteAccess" && req->method == "POST") {
      reply(conn, 204, "No Content", "");
    } else if (route == "/Startup/Complete" && req->method == "POST") {
      wizard_completed = true;
      reply(conn, 204, "No Content", "");
    } else if (route == "/System/Configuration" && req->method == "GET") {
      reply(conn, 200, "OK", json_text(server_config));
    } else if (route == "/System/Configuration" && req->method == "POST") {
      const Json body = Json::parse(req->body, nullptr, false);
      if (body.is_object()) server_config = body;
      reply(conn, 204, "No Content", "");
    } else if (route == "/Library/VirtualFolders" && req->method == "GET") {
      reply(conn, 200, "OK", json_text(libraries));
    } else if (route == "/Library/VirtualFolders" && req->method == "POST") {
      Json lib = {{"Name", query_value(query, "name")},
                  {"Locations", Json::array({query_value(query, "paths")})},
                  {"ItemId", "0123456789abcdef0123456789abcd" + std::to_string(10 + libraries.size() % 90)}};
      const std::string type = query_value(query, "collectionType");
      lib["CollectionType"] = type.empty() ? Json() : Json(type);
      libraries.push_back(lib);
      reply(conn, 204, "No Content", "");
    } else if (route == "/Library/VirtualFolders" && req->method == "DELETE") {
      const std::string name = query_value(query, "name");
      bool found = false;
      for (auto it = libraries.begin(); it != libraries.end(); ++it) {
        if (it->is_object() && it->value("Name", "") == name) {
          libraries.erase(it);
          found = true;
          break;
        }
      }
      reply(conn, found ? 204 : 404, found ? "No Content" : "Not Found", "");
    } else if (route == "/Library/VirtualFolders/Paths" && req->method == "POST") {
      const Json body = Json::parse(req->body, nullptr, false);
      const std::string name = body.is_object() ? body.value("Name", "") : "";
      bool found = false;
      for (auto& lib : libraries) {
        if (lib.is_object() && lib.value("Name", "") == name && body.contains("PathInfo")) {
          lib["Locations"].push_back(body["PathInfo"].value("Path", ""));
          found = true;
        }
      }
      reply(conn, found ? 204 : 404, found ? "No Content" : "Not Found", "");
    } else if (route == "/Library/VirtualFolders/Paths" && req->method == "DELETE") {
      const std::string name = query_value(query, "name");
      const std::string path = query_value(query, "path");
      bool found = false;
      for (auto& lib : libraries) {
        if (!lib.is_object() || lib.value("Name", "") != name || !lib["Locations"].is_array()) continue;
        auto& locs = lib["Locations"];
        for (auto it = locs.begin(); it != locs.end(); ++it) {
          if (*it == path) {
            locs.erase(it);
            found = true;
            break;
          }
        }
      }
      reply(conn, found ? 204 : 404, found ? "No Content" : "Not Found", "");
    } else if (route == "/Library/Refresh" && req->method == "POST") {
      reply(conn, 204, "No Content", "");
    } else if (req->method == "GET" && (route == "/Items" || std::regex_match(route, m, kUserItems))) {
      const std::string parent = query_value(query, "ParentId");
      const Json children = items.value(parent, Json::array());
      const std::size_t start = std::stoul("0" + query_value(query, "StartIndex"));
      const std::size_t limit = std::stoul("0" + query_value(query, "Limit"));
      Json page = Json::array();
      for (std::size_t i = start; i < children.size() && page.size() < limit; ++i) page.push_back(children[i]);
      reply(conn, 200, "OK", json_text({{"Items", page}, {"TotalRecordCount", children.size()}}));
    } else if (req->method == "GET" && std::regex_match(route, m, kImage)) {
      auto it = images.find(std::string(m[1]) + "/" + std::string(m[2]));
      if (it == images.end()) {
        reply(conn, 404, "Not Found", "");
      } else {
        const std::string bytes(it->value("size", 0), 'i');
        reply(conn, 200, "OK", bytes, it->value("content_type", ""));
      }
    } else if (req->method == "DELETE" && std::regex_match(route, m, kItem)) {
      bool found = false;
      for (auto& [parent, list] : items.items()) {
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->is_object() && it->value("Id", "") == std::string(m[1])) {
            list.erase(it);
            found = true;
            break;
          }
        }
        if (found) break;
      }
      reply(conn, found ? 204 : 404, found ? "No Content" : "Not Found", "");
    } else if (auto answer = accounts.handle(req->method, route, query, req->body)) {
      reply(conn, answer->status, reason_of(answer->status), answer->body);
    } else {
      reply(conn, 404, "Not Found", "");
    }
    ::close(conn);
  }
  for (int fd : held) ::close(fd);
  for (const Held& h : waiting) ::close(h.fd);
  say(stdout, "[INF] Stopped");
  return 0;
}
