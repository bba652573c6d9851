/*
 * Runs pebble and pebble-challtestsrv as child processes and lets a test steer them. The
 * constructor writes the listener certificate, then start() picks ports, writes the config and
 * brings up challtestsrv before pebble, which gets the DNS address on its command line. Requests
 * to pebble go over HTTPS and trust `ca_file_`; those to challtestsrv are plain HTTP through
 * manage(). `ok_` and `error_` hold the result of the latest start, so a test checks ok() before
 * anything else.
 */
#include "support/pebble_peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/acme/account.h"
#include "net/acme/jws.h"
#include "platform/crypto/keys.h"
#include "platform/encoding.h"
#include "platform/http/client.h"
#include "platform/json.h"
#include "support/netns.h"
#include "support/wait_for.h"

namespace hostdesk::test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Tells only that something answers on the port, not which process; listens_in() gives the
// stronger answer.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// True when process `pid` holds the socket listening on 127.0.0.1:port: a
// port found free a moment before may have been taken by another test, whose
// listener answers while the peer that failed to bind it is still exiting.
bool listens_in(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char local_want[16];
  std::snprintf(local_want, sizeof local_want, "0100007F:%04X", port);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    // The columns are read in order just to reach the inode, the tenth. Each queue pair and timer
    // pair is joined by a colon and so counts as one word.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, ino;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> ino;
    if (local == local_want && state == "0A") {  // 0A: listening
      inode = ino;
      break;
    }
  }
  if (inode.empty()) return false;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  // The inode is matched against the process's own descriptors, whose links read like
  // "socket:[12345]". If the directory cannot be opened, because the process has gone, the loop
  // has nothing to visit and the answer is false. A descriptor closed meanwhile gives an empty
  // link, which does not match.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == target) return true;
  }
  return false;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Free for TCP and UDP alike (challtestsrv's DNS listens on both).
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    // Port 0 lets the kernel choose. The acceptor keeps the TCP port taken while UDP is tried on
    // the same number; both sockets close on return, so the port is free but not reserved. When
    // UDP is taken the next round gets another port, and 0 comes back after 50 failures.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = a.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    if (!ec) u.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return port;
  }
  return 0;
}

PebblePeer::PebblePeer(const TestCa& ca, PebbleOptions options) {
  ca_file_ = ca.write_cert(box_.root());
  const auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  box_.write("pebble-cert.pem", leaf.chain_pem);
  box_.write("pebble-key.pem", leaf.key_pem);
  // A port found free can be taken by another test before the peer binds it;
  // then the peer exits, and it is started again on other ports.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts && !ok_; ++attempt) {
    // Both peers of a failed attempt must go first, since the next one rewrites the config and
    // replaces both children. On the first round nothing has been started yet.
    pebble_.kill_group();
    challtestsrv_.kill_group();
    start(options);
  }
}

void PebblePeer::start(const PebbleOptions& options) {
  acme_port_ = free_loopback_port();
  management_port_ = free_loopback_port();
  chall_port_ = free_loopback_port();
  dns_port_ = free_loopback_port();
  const std::string loop = "127.0.0.1:";
  platform::json::OrderedJson cfg;
  cfg["pebble"]["listenAddress"] = loop + std::to_string(acme_port_);
  cfg["pebble"]["managementListenAddress"] = loop + std::to_string(management_port_);
  cfg["pebble"]["certificate"] = box_.path("pebble-cert.pem").string();
  cfg["pebble"]["privateKey"] = box_.path("pebble-key.pem").string();
  cfg["pebble"]["httpPort"] = options.http_port;
  cfg["pebble"]["tlsPort"] = 5001;
  cfg["pebble"]["ocspResponderURL"] = "";
  cfg["pebble"]["externalAccountBindingRequired"] = false;
  // Left out of the config at 0, so that pebble applies its own period.
  if (options.certificate_validity > 0)
    cfg["pebble"]["certificateValidityPeriod"] = options.certificate_validity;
  box_.write("pebble.json", platform::json::dump(cfg));
  // Kept because start_pebble() takes no arguments and restart() needs the same settings again.
  options_ = options;

  challtestsrv_ =
      Child(spawn_logged({"pebble-challtestsrv", "-management", loop + std::to_string(chall_port_), "-dns01",
                          loop + std::to_string(dns_port_), "-http01", "", "-https01", "", "-tlsalpn01", "",
                          "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                         box_.path("challtestsrv.log")));
  // The wait also ends when the process exits, so a failed bind is noticed at once and not after
  // 20 seconds. That is why running() is asked again afterwards.
  if (!wait_for([&] { return !challtestsrv_.running() || accepts(chall_port_); }, std::chrono::seconds(20)) ||
      !challtestsrv_.running()) {
    error_ = "pebble-challtestsrv did not start: " + Sandbox::read(box_.path("challtestsrv.log"));
    return;
  }
  // challtestsrv is checked once more because accepts() may have been answered by another process
  // on that port while challtestsrv was still exiting.
  if (!start_pebble() || !challtestsrv_.running()) {
    error_ = "pebble did not start: " + log();
    return;
  }
  // Drops the message of an earlier failed attempt.
  error_.clear();
  ok_ = true;
}

bool PebblePeer::start_pebble() {
  const std::string loop = "127.0.0.1:";
  // env sets the variables and then becomes pebble in the same process, so pid() is pebble's own
  // and listens_in() can look for its sockets. PEBBLE_VA_NOSLEEP turns off the random delay before
  // validations.
  pebble_ = Child(spawn_logged(
      {"env", "PEBBLE_VA_NOSLEEP=1",
       "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options_.nonce_reject_percent),
       "PEBBLE_AUTHZREUSE=" + std::to_string(options_.authz_reuse_percent), "pebble", "-config",
       box_.path("pebble.json").string(), "-dnsserver", loop + std::to_string(dns_port_), "-strict=false"},
      box_.path("pebble.log")));
  const bool listening = wait_for(
      [&] {
        return !pebble_.running() ||
               (listens_in(pebble_.pid(), acme_port_) && listens_in(pebble_.pid(), management_port_));
      },
      std::chrono::seconds(20));
  return listening && pebble_.running();
}

bool PebblePeer::restart() {
  // The old process has to release its ports first, as the new one binds the same numbers from the
  // unchanged pebble.json.
  pebble_.kill_group();
  ok_ = start_pebble();
  if (!ok_) error_ = "pebble did not start again: " + log();
  return ok_;
}

std::optional<long> PebblePeer::deactivate_account(const std::filesystem::path& account_json) const {
  auto credentials = net::acme::parse_credentials(Sandbox::read(account_json));
  if (!credentials) return std::nullopt;
  auto der = platform::base64url_decode(credentials->key_pkcs8);
  if (!der) return std::nullopt;
  auto key = platform::crypto::PrivateKey::from_pkcs8_der(*der);
  if (!key) return std::nullopt;
  platform::http::ClientConfig cfg;
  cfg.ca_file = ca_file_.string();
  cfg.timeout = std::chrono::seconds(10);
  auto client = platform::http::Client::create(cfg);
  if (!client) return std::nullopt;
  auto directory = (*client)->perform(platform::http::ClientRequest::get(directory_url()));
  if (!directory || directory->status != 200) return std::nullopt;
  auto urls = platform::json::parse(directory->body);
  if (!urls || !urls->contains("newNonce")) return std::nullopt;
  // ACME requires a fresh nonce in each signed request, so one is fetched right before signing.
  // There is no second try: if pebble refuses the nonce, its error status is what the caller gets.
  auto nonce =
      (*client)->perform(platform::http::ClientRequest::make("HEAD", (*urls)["newNonce"].get<std::string>()));
  if (!nonce) return std::nullopt;
  const auto value = nonce->headers.get("Replay-Nonce");
  if (!value) return std::nullopt;
  // The account URL is passed twice because it names the signing key and is also the address the
  // request is posted to; ACME has both in the signed header.
  auto body =
      net::acme::sign_jws(*key, credentials->id, *value, credentials->id, R"({"status":"deactivated"})");
  if (!body) return std::nullopt;
  auto req = platform::http::ClientRequest::post(credentials->id);
  req.body = std::move(*body);
  req.header("Content-Type", "application/jose+json");
  auto answer = (*client)->perform(req);
  if (!answer) return std::nullopt;
  return answer->status;
}

PebblePeer::~PebblePeer() {
  pebble_.kill_group();
  challtestsrv_.kill_group();
}

std::string PebblePeer::directory_url() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}

std::string PebblePeer::issuing_root_pem() const {
  platform::http::ClientConfig cfg;
  cfg.ca_file = ca_file_.string();
  cfg.timeout = std::chrono::seconds(10);
  auto client = platform::http::Client::create(cfg);
  // Every failure gives an empty string, so a caller should check for one before using the result
  // as a certificate.
  if (!client) return {};
  auto res = (*client)->perform(platform::http::ClientRequest::get(
      "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0"));
  if (!res || res->status != 200) return {};
  return res->body;
}

std::optional<std::string> PebblePeer::manage(const std::string& path, const std::string& body) const {
  platform::http::ClientConfig cfg;
  cfg.timeout = std::chrono::seconds(10);
  auto client = platform::http::Client::create(cfg);
  if (!client) return std::nullopt;
  auto req = platform::http::ClientRequest::post("http://127.0.0.1:" + std::to_string(chall_port_) + path);
  req.json(body);
  auto res = (*client)->perform(req);
  // Any status but 200 counts as failure, which set_txt() and clear_txt() turn into false and
  // dns_questions() into -1.
  if (!res || res->status != 200) return std::nullopt;
  return std::move(res->body);
}

bool PebblePeer::set_txt(const std::string& host, const std::string& value) const {
  platform::json::OrderedJson j;
  // The record is stored under the fully qualified name: "_acme-challenge.a.test" is sent as
  // "_acme-challenge.a.test.". clear_txt() must add the same dot to hit the same record, while
  // dns_questions() sends the name without it.
  j["host"] = host + ".";
  j["value"] = value;
  return manage("/set-txt", platform::json::dump(j)).has_value();
}

bool PebblePeer::clear_txt(const std::string& host) const {
  platform::json::OrderedJson j;
  j["host"] = host + ".";
  return manage("/clear-txt", platform::json::dump(j)).has_value();
}

int PebblePeer::dns_questions(const std::string& host) const {
  platform::json::OrderedJson j;
  j["host"] = host;
  auto body = manage("/dns-request-history", platform::json::dump(j));
  if (!body) return -1;
  auto history = platform::json::parse(*body);
  if (!history || !history->is_array()) return -1;
  // The history has one element per question, so an empty array means 0 questions, as distinct
  // from -1.
  return static_cast<int>(history->size());
}

std::string PebblePeer::log() const { return Sandbox::read(box_.path("pebble.log")); }

}  // namespace hostdesk::test
