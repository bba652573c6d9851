// Load tool for the Syncplay port's direct TLS: N client threads make full
// TLS 1.3 handshakes (a P-256 certificate, no session cache, no tickets, so
// nothing is ever resumed) back to back, against the real Syncplay server in
// a child process and, in the same run, against nginx serving the same
// certificate and key (bench/tls_handshake_vs_nginx.sh starts it). A third
// child serves the same way while a rotator thread installs another
// certificate into its certificate cell every 10 ms, as a renewal would.
//
// Rounds alternate nginx, ours, ours while rotating. Prints handshakes/s,
// p50/p99 handshake time (connect to the end of the client's handshake),
// failed handshakes and server CPU per handshake for each, the ratios
// ours/nginx and p99 rotating/not rotating, and for the rotating runs checks
// that every leaf a client was served is one the rotator had installed.
//
//   bench_tls_handshake_load --write-cert DIR        (cert.pem, key.pem)
//   bench_tls_handshake_load --cert C --key K --nginx-port P [--nginx-pids "1 2"]
//       [--threads 2] [--clients 6] [--seconds 10] [--rounds 3] [--rotate-ms 10]
//
// TLS_LOAD_DEBUG=1 prints the reason of each failed handshake or close on
// stderr. Traffic goes to 127.0.0.1 only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/load_process.h"
#include "logging/setup.h"
#include "net/acme/certificate_files.h"
#include "platform/runtime/runtime.h"
#include "syncplay/mux/mux.h"
#include "syncplay/server/server_start.h"
#include "tls/certificate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHost = "localhost";
// A handshake, or the server's close after it, that takes longer counts as failed.
constexpr int kIoLimitSecs = 5;
// Certificates made ahead for the rotator beyond the rotations planned.
constexpr int kPoolMargin = 200;
constexpr const char* kPoolSeparator = "=====\n";

// ---- Certificates ----

struct Pem {
  std::string cert;
  std::string key;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed P-256 leaf for localhost and 127.0.0.1, valid for two days.
Pem self_signed_p256(long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem out{bio_text(c), bio_text(k)};
  BIO_free(c);
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {kDigits[d[i] >> 4], kDigits[d[i] & 15]};
  return out;
}

// SHA-256 of a certificate's DER form.
std::string leaf_fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  return hex(md, n);
}

std::string pem_fingerprint(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return {};
  std::string f = leaf_fingerprint(x);
  X509_free(x);
  return f;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- The server process ----

struct ServeArgs {
  std::string port_file;
  int threads = 2;
  std::string cert, key;
  // Rotation: certificates to install one after another while `control`
  // exists, each one's number written to `installed` before it goes in.
  std::string pool, control, installed;
  int rotate_ms = 10;
};

std::vector<Pem> read_pool(const std::string& path) {
  std::vector<Pem> out;
  const std::string text = read_file(path);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find(kPoolSeparator, at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    const auto k = entry.find("-----BEGIN PRIVATE KEY-----");
    if (k != std::string::npos) out.push_back({entry.substr(0, k), entry.substr(k)});
    at = end + std::strlen(kPoolSeparator);
  }
  return out;
}

bool install(hostdesk::tls::TlsState& state, const Pem& pem) {
  auto parsed = hostdesk::net::acme::parse_pem(pem.cert, pem.key, kHost);
  if (!parsed) {
    std::fprintf(stderr, "server: %s\n", parsed.error().c_str());
    return false;
  }
  auto done = hostdesk::tls::install_certificate(state, *parsed, false);
  if (!done) std::fprintf(stderr, "server: %s\n", done.error().c_str());
  return done.has_value();
}

int serve(const ServeArgs& a) {
  hostdesk::bench::raise_fd_limit();
  hostdesk::logging::init(std::string("warn"));
  // Connections live on `threads` one-thread contexts, as many as nginx has
  // workers; the one worker thread runs the accept loop.
  hostdesk::platform::Runtime runtime(1, hostdesk::platform::Runtime::kBlockingThreads,
                                      static_cast<std::size_t>(a.threads));
  auto state = std::make_shared<hostdesk::tls::TlsState>();
  if (!install(*state, {read_file(a.cert), read_file(a.key)})) return 1;
  const auto pool = a.pool.empty() ? std::vector<Pem>{} : read_pool(a.pool);
  hostdesk::syncplay::ServerStartOptions o;
  o.port = 0;
  o.allow_ipv6 = false;
  o.certificates = state->cell;
  // The shared-port router the program gives the port: what comes in over
  // direct TLS is HTTP, as with nginx.
  o.make_router = [&runtime](const hostdesk::syncplay::RouterArgs& args) {
    hostdesk::syncplay::mux::MuxOptions m;
    m.executor = runtime.executor();
    return hostdesk::syncplay::mux::router(args, std::move(m));
  };
  auto handle =
      hostdesk::syncplay::start_server(runtime.executor(), hostdesk::platform::system_clock(), std::move(o));
  if (!handle) {
    std::fprintf(stderr, "server: %s\n", handle.error().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread rotator;
  if (!pool.empty()) {
    rotator = std::thread([&] {
      std::ofstream log(a.installed, std::ios::app);
      std::size_t next = 0;
      auto due = Clock::now();
      const auto step = std::chrono::milliseconds(a.rotate_ms);
      while (!stop.load()) {
        due += step;
        std::this_thread::sleep_until(due);
        if (!fs::exists(a.control)) {
          due = Clock::now();
          continue;
        }
        // Round the pool again once it is used up; the check stays exact,
        // as every number is logged before its certificate goes in.
        const std::size_t i = next++ % pool.size();
        log << i << "\n" << std::flush;
        if (!install(*state, pool[i])) return;
      }
    });
  }
  hostdesk::bench::publish_port_and_wait(a.port_file, handle->port());
  stop = true;
  if (rotator.joinable()) rotator.join();
  std::promise<void> stopped;
  boost::asio::post(runtime.executor(), [&] {
    handle->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  return 0;
}

// ---- The clients ----

struct ClientResult {
  std::vector<double> handshake_ms;
  std::uint64_t failed = 0;      // no connection, or no finished handshake
  std::uint64_t bad_close = 0;   // a handshake, but not the orderly close after it
  std::map<std::string, std::uint64_t> served;  // leaf fingerprint -> handshakes
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{kIoLimitSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One full handshake; the connection is then closed in order (close_notify,
// our end shut, the server's end read to its close) so neither side sees a
// reset.
void one_handshake(SSL_CTX* ctx, std::uint16_t port, ClientResult& r) {
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) {
    ++r.failed;
    if (std::getenv("TLS_LOAD_DEBUG")) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, kHost);
  const int rc = SSL_connect(ssl);
  if (rc != 1) {
    ++r.failed;
    if (std::getenv("TLS_LOAD_DEBUG"))
      std::fprintf(stderr, "handshake: %d %s %s\n", SSL_get_error(ssl, rc), std::strerror(errno),
                   ERR_error_string(ERR_peek_error(), nullptr));
  } else {
    r.handshake_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    X509* leaf = SSL_get0_peer_certificate(ssl);
    ++r.served[leaf ? leaf_fingerprint(leaf) : std::string("none")];
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    // The server's tickets, if it sends any, then its close.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ++r.bad_close;
        if (std::getenv("TLS_LOAD_DEBUG")) std::fprintf(stderr, "close: %s\n", std::strerror(errno));
        break;
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

SSL_CTX* client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The chain is checked against the installed set by fingerprint instead.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

struct RunFigures {
  double per_sec = 0;
  double p50_ms = 0, p99_ms = 0;
  std::uint64_t handshakes = 0, failed = 0, bad_close = 0;
  double cpu_us = 0;  // server CPU per handshake
  std::map<std::string, std::uint64_t> served;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

double cpu_of(const std::vector<pid_t>& pids) {
  double t = 0;
  for (pid_t p : pids) t += hostdesk::bench::process_cpu_secs(p).total();
  return t;
}

RunFigures run_clients(std::uint16_t port, int clients, std::chrono::duration<double> length,
                       const std::vector<pid_t>& server_pids) {
  SSL_CTX* ctx = client_context();
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const double cpu_before = cpu_of(server_pids);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
  for (auto& r : results) {
    threads.emplace_back([&, port] {
      while (Clock::now() < end) one_handshake(ctx, port, r);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_of(server_pids) - cpu_before;
  SSL_CTX_free(ctx);
  RunFigures f;
  std::vector<double> all;
  for (auto& r : results) {
    all.insert(all.end(), r.handshake_ms.begin(), r.handshake_ms.end());
    f.failed += r.failed;
    f.bad_close += r.bad_close;
    for (const auto& [fp, n] : r.served) f.served[fp] += n;
  }
  f.handshakes = all.size();
  f.per_sec = static_cast<double>(all.size()) / secs;
  f.p50_ms = percentile(all, 0.50);
  f.p99_ms = percentile(all, 0.99);
  f.cpu_us = all.empty() ? 0 : cpu * 1e6 / static_cast<double>(all.size());
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

std::string machine_load() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
  return buf;
}

struct Options {
  std::string cert, key;
  std::uint16_t nginx_port = 0;
  std::vector<pid_t> nginx_pids;
  int threads = 2, clients = 6, rounds = 3, rotate_ms = 10;
  double seconds = 10;
};

int measure(const char* self, const Options& o) {
  hostdesk::bench::raise_fd_limit();
  const std::string base_fp = pem_fingerprint(read_file(o.cert));
  if (base_fp.empty()) {
    std::fprintf(stderr, "cannot read %s\n", o.cert.c_str());
    return 1;
  }
  std::string dir = "/tmp/tls_handshake_load-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const fs::path pool_file = fs::path(dir) / "pool.pem", control = fs::path(dir) / "rotate",
                 installed = fs::path(dir) / "installed";

  // The rotator's certificates, made before anything is measured.
  const int planned =
      static_cast<int>(o.seconds * 1000.0 / o.rotate_ms) * o.rounds + kPoolMargin;
  std::vector<std::string> pool_fps;
  {
    std::ofstream out(pool_file);
    for (int i = 0; i < planned; ++i) {
      const Pem p = self_signed_p256(1000 + i);
      pool_fps.push_back(pem_fingerprint(p.cert));
      out << p.cert << p.key << kPoolSeparator;
    }
  }
  const std::vector<std::string> common = {"--threads", std::to_string(o.threads), "--cert", o.cert,
                                           "--key", o.key};
  auto plain = hostdesk::bench::ServerChild::start(self, "tls_handshake_load", common);
  auto rotating_args = common;
  rotating_args.insert(rotating_args.end(), {"--pool", pool_file.string(), "--control", control.string(),
                                             "--installed", installed.string(), "--rotate-ms",
                                             std::to_string(o.rotate_ms)});
  auto rotating = hostdesk::bench::ServerChild::start(self, "tls_handshake_load", rotating_args);
  if (!plain || !rotating) return 1;

  const std::string load_before = machine_load();
  // Warm-up of all three.
  run_clients(o.nginx_port, o.clients, 1s, {});
  run_clients(plain->port(), o.clients, 1s, {});
  run_clients(rotating->port(), o.clients, 1s, {});

  const char* names[] = {"nginx", "ours", "rotating"};
  std::vector<RunFigures> runs[3];
  std::uint64_t rotations = 0, foreign_chains = 0;
  const std::chrono::duration<double> length(o.seconds);
  for (int round = 0; round < o.rounds; ++round) {
    runs[0].push_back(run_clients(o.nginx_port, o.clients, length, o.nginx_pids));
    runs[1].push_back(run_clients(plain->port(), o.clients, length, {plain->pid()}));
    std::ofstream(control).put('1');
    runs[2].push_back(run_clients(rotating->port(), o.clients, length, {rotating->pid()}));
    fs::remove(control);
  }
  // Let a rotation that was under way finish its log line.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * o.rotate_ms));

  // Every leaf served while rotating must be the first one or one logged as installed.
  std::set<std::string> allowed = {base_fp};
  {
    std::ifstream in(installed);
    for (std::size_t i = 0; in >> i;) {
      ++rotations;
      if (i < pool_fps.size()) allowed.insert(pool_fps[i]);
    }
  }
  std::set<std::string> served_rotating;
  for (const auto& r : runs[2])
    for (const auto& [fp, n] : r.served) {
      served_rotating.insert(fp);
      if (!allowed.count(fp)) foreign_chains += n;
    }
  std::uint64_t wrong_fixed = 0;  // nginx and ours without rotation serve only the one certificate
  for (int k = 0; k < 2; ++k)
    for (const auto& r : runs[k])
      for (const auto& [fp, n] : r.served)
        if (fp != base_fp) wrong_fixed += n;

  std::printf("full TLS 1.3 handshakes, P-256 certificate, no resumption; %d client threads; "
              "server threads / nginx workers: %d; %.0f s per run, median of %d rounds\n",
              o.clients, o.threads, o.seconds, o.rounds);
  std::printf("machine: %u CPUs, load average before: %s, after: %s\n", std::thread::hardware_concurrency(),
              load_before.c_str(), machine_load().c_str());
  std::printf("%-9s %12s %9s %9s %8s %10s %10s\n", "", "handshakes/s", "p50 ms", "p99 ms", "failed", "bad close",
              "CPU us/hs");
  double med_rate[3], med_p99[3];
  for (int k = 0; k < 3; ++k) {
    std::vector<double> rate, p50, p99, cpu;
    std::uint64_t failed = 0, bad_close = 0;
    for (const auto& r : runs[k]) {
      bad_close += r.bad_close;
      rate.push_back(r.per_sec);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      cpu.push_back(r.cpu_us);
      failed += r.failed;
    }
    med_rate[k] = median(rate);
    med_p99[k] = median(p99);
    std::printf("%-9s %12.0f %9.3f %9.3f %8llu %10llu %10.1f\n", names[k], med_rate[k], median(p50), med_p99[k],
                static_cast<unsigned long long>(failed), static_cast<unsigned long long>(bad_close), median(cpu));
  }
  std::printf("ratio ours/nginx handshakes/s: %.2f (goal >= 0.80); rotating/nginx: %.2f\n",
              med_rate[1] / med_rate[0], med_rate[2] / med_rate[0]);
  std::printf("ratio p99 rotating/not rotating: %.2f (goal <= 1.20)\n", med_p99[2] / med_p99[1]);
  std::printf("rotations: %llu (every %d ms while measuring); distinct leaves served while rotating: %zu; "
              "served leaves not installed: %llu; other leaves without rotation: %llu\n",
              static_cast<unsigned long long>(rotations), o.rotate_ms, served_rotating.size(),
              static_cast<unsigned long long>(foreign_chains), static_cast<unsigned long long>(wrong_fixed));
  std::printf("per round handshakes/s | p99 ms:\n");
  for (int k = 0; k < 3; ++k) {
    std::printf("  %-8s", names[k]);
    for (const auto& r : runs[k]) std::printf(" %.0f", r.per_sec);
    std::printf(" |");
    for (const auto& r : runs[k]) std::printf(" %.3f", r.p99_ms);
    std::printf("\n");
  }
  std::uint64_t rotating_failed = 0;
  for (const auto& r : runs[2]) rotating_failed += r.failed;
  const bool chains_ok = foreign_chains == 0 && wrong_fixed == 0 && rotating_failed == 0;
  std::printf("rotation check: %s\n", chains_ok ? "every served chain was installed, no failed handshake"
                                                : "FAILED (see the figures above)");
  return chains_ok ? 0 : 2;
}

int write_cert(const fs::path& dir) {
  const Pem p = self_signed_p256(1);
  std::ofstream(dir / "cert.pem") << p.cert;
  std::ofstream(dir / "key.pem") << p.key;
  return fs::exists(dir / "key.pem") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* k, const std::string& d = {}) { return args.count(k) ? args[k] : d; };
  if (args.count("--write-cert")) return write_cert(args["--write-cert"]);
  if (args.count("--serve")) {
    ServeArgs s;
    s.port_file = args["--serve"];
    s.threads = std::stoi(get("--threads", "2"));
    s.cert = get("--cert");
    s.key = get("--key");
    s.pool = get("--pool");
    s.control = get("--control");
    s.installed = get("--installed");
    s.rotate_ms = std::stoi(get("--rotate-ms", "10"));
    return serve(s);
  }
  Options o;
  o.cert = get("--cert");
  o.key = get("--key");
  o.nginx_port = static_cast<std::uint16_t>(std::stoi(get("--nginx-port", "0")));
  o.nginx_pids = parse_pids(get("--nginx-pids"));
  o.threads = std::stoi(get("--threads", "2"));
  o.clients = std::stoi(get("--clients", "6"));
  o.seconds = std::stod(get("--seconds", "10"));
  o.rounds = std::stoi(get("--rounds", "3"));
  o.rotate_ms = std::stoi(get("--rotate-ms", "10"));
  if (o.cert.empty() || o.key.empty() || o.nginx_port == 0) {
    std::fprintf(stderr, "usage: %s --cert C --key K --nginx-port P [--nginx-pids \"1 2\"] [--threads 2] "
                         "[--clients 6] [--seconds 10] [--rounds 3] [--rotate-ms 10]\n       %s --write-cert DIR\n",
                 argv[0], argv[0]);
    return 1;
  }
  return measure(argv[0], o);
}
