/*
 * Serves files over TLS on a loopback port and can damage, redirect, slow or stall an answer on
 * purpose. An acceptor thread starts one thread per connection; each reads a request head, copies
 * the file and its fault under mutex_, and writes one response before closing. Stalled and slowed
 * answers sleep on stop_cv_, so a resume or the destructor can wake them. Shutdown depends on
 * that: the destructor joins every thread it started.
 */
#include "support/download_stand_in.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace hostdesk::test {

namespace {

// A stalled answer holds its connection at most this long.
constexpr auto kStallHold = std::chrono::seconds(120);

void load_pem(SSL_CTX* ctx, const IssuedCert& leaf) {
  BIO* chain = BIO_new_mem_buf(leaf.chain_pem.data(), static_cast<int>(leaf.chain_pem.size()));
  X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  // The context took its own reference to the leaf, so this one is released. The extra
  // certificates below pass into the context's ownership and must not be freed here.
  X509_free(cert);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(ctx, extra);
  // The read that ends the loop leaves an error queued, which could be mistaken for the failure of
  // a later TLS call.
  ERR_clear_error();
  BIO_free(chain);
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(key_bio);
}

// False means the connection failed or timed out, possibly after part of the data went out.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct DownloadStandIn::Native {
  SSL_CTX* ctx = nullptr;
  ~Native() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

DownloadStandIn::DownloadStandIn(const TestCa& ca) : native_(std::make_unique<Native>()) {
  // A client that gives up mid-body closes the connection under a write.
  ::signal(SIGPIPE, SIG_IGN);
  native_->ctx = SSL_CTX_new(TLS_server_method());
  load_pem(native_->ctx, ca.issue_localhost());
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("download stand-in: cannot listen");
  // The address was bound with port 0, so the system picked a free port, which has to be read
  // back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

DownloadStandIn::~DownloadStandIn() {
  {
    // The flag is set under the lock, so a waiter cannot test it and then miss the wake-up.
    // Shutting down the socket next gets the acceptor out of accept4.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor joined, no more threads can be added. They are joined outside the lock,
  // since a handler may need mutex_ to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void DownloadStandIn::serve(const std::string& path, std::string body, DownloadFault fault) {
  std::lock_guard lock(mutex_);
  files_[path] = File{std::move(body), std::move(fault)};
}

std::string DownloadStandIn::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

int DownloadStandIn::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void DownloadStandIn::resume_stalled() {
  {
    std::lock_guard lock(mutex_);
    // Nothing here clears the flag, so answers that reach their stall point later carry straight
    // on.
    resumed_ = true;
  }
  stop_cv_.notify_all();
}

bool DownloadStandIn::wait_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void DownloadStandIn::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4 returns, so the lock is not held while waiting for a client.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void DownloadStandIn::handle(int fd) {
  // A silent client blocks a read or write for ten seconds at most, which keeps the destructor's
  // join from hanging on it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(native_->ctx);
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) <= 0) return finish();
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the head, or gives up collecting at 64 KiB.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  // "GET /a.zip HTTP/1.1" has blanks at 3 and 10, so this takes six characters from 4: "/a.zip".
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  File file;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so requests answered with 404 count too.
    ++requests_[path];
    if (auto it = files_.find(path); it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  const auto& f = file.fault;
  if (!found) {
    write_all(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    return finish();
  }
  if (!f.redirect_to.empty()) {
    write_all(ssl, fmt::format(
                       "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                       f.redirect_to));
    return finish();
  }
  std::string body = std::move(file.body);
  // These changes come before Content-Length is computed, so a shortened or lengthened body is
  // still a well-formed response. A flip keeps the length: in a four-byte body, byte 2 changes its
  // lowest bit. A status other than 200 replaces the body last.
  if (f.short_by_one && !body.empty()) body.pop_back();
  if (f.long_by_one) body.push_back('x');
  if (f.flip_byte && !body.empty()) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
  if (f.status != 200) body = fmt::format("status {}", f.status);
  if (!write_all(ssl, fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  f.status, body.size())))
    return finish();
  // Kept outside the lambda so that a resumed answer continues where the stall began.
  std::size_t sent = 0;
  const auto send_up_to = [&](std::size_t stop_at) {
    while (sent < stop_at) {
      // With a piece of 10 and a stop at 25, the writes are 10, 10 and 5 bytes. The piece must be
      // above 0 or the loop would not advance.
      const std::size_t n = std::min(f.piece, stop_at - sent);
      if (!write_all(ssl, std::string_view(body).substr(sent, n))) return false;
      sent += n;
      if (f.piece_delay.count() > 0 && wait_stopped(f.piece_delay)) return false;
    }
    return true;
  };
  // A stall point past the end is cut to the body size: everything is sent, then the connection is
  // held open.
  if (!send_up_to(f.stall_after ? std::min(*f.stall_after, body.size()) : body.size())) return finish();
  if (f.stall_after) {
    bool resumed = false;
    {
      std::unique_lock lock(mutex_);
      stop_cv_.wait_for(lock, kStallHold, [this] { return stopping_ || resumed_; });
      resumed = resumed_ && !stopping_;
    }
    if (resumed) send_up_to(body.size());
  }
  finish();
}

}  // namespace hostdesk::test
