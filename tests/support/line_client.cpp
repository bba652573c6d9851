/*
 * Drives one blocking loopback socket whose incoming bytes all pass through `fill` into a single
 * buffer. The read methods take lines or exact counts from that buffer and call `fill` only when
 * it holds too little, so surplus bytes wait for the next call. A poll against a deadline bounds
 * the waits for input. `start_tls` switches sending and receiving to TLS on the same descriptor,
 * and leaves the buffer as it is.
 */
#include "support/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace hostdesk::test {

// For user "ann" and room "r" this gives
// {"Hello":{"room":{"name":"r"},"username":"ann","version":"1.6.9"}}; the JSON library sorts the
// keys.
std::string hello(std::string_view user, std::string_view room) {
  return nlohmann::json{{"Hello", {{"username", user}, {"room", {{"name", room}}}, {"version", "1.6.9"}}}}
      .dump();
}

// Owns both OpenSSL objects, so a handshake that fails halfway releases them on return. The
// descriptor is not owned here: SSL_set_fd leaves closing it to the client.
struct LineClient::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

// Clamps the remaining time at 0 because poll takes a negative timeout as "wait forever". Past the
// deadline it still reports input that is already there.
int wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
}

}  // namespace

LineClient::LineClient(std::uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The source port stays 0, so the system picks one; only the address is fixed.
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Sends small lines at once instead of holding them back to be merged with later ones.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds the blocking TLS handshake; plain reads poll first.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

LineClient::~LineClient() { close(); }

// Can be called repeatedly, as the destructor does after an explicit close. Lines already in
// `buf_` can still be read afterwards.
void LineClient::close() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because a plain send may accept only part of the bytes. MSG_NOSIGNAL turns writing to a
// closed peer into an error return rather than a SIGPIPE that would end the test process.
bool LineClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    long n;
    if (tls_) {
      n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns after one successful read, leaving the caller to check whether the buffer now holds
// enough.
bool LineClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  char tmp[16384];
  while (true) {
    // Bytes OpenSSL has already decrypted are invisible to poll, so they are taken first;
    // otherwise this could wait for the socket with data at hand.
    if (tls_ && SSL_pending(tls_->ssl) > 0) {
      const int n = SSL_read(tls_->ssl, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
    }
    const int r = wait_fd(fd_, POLLIN, deadline);
    if (r < 0 && errno == EINTR) continue;
    // A timeout leaves `eof_` false, which is how `wait_closed` tells it from the end of the
    // stream.
    if (r <= 0) return false;
    if (tls_) {
      const int n = SSL_read(tls_->ssl, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      const int err = SSL_get_error(tls_->ssl, n);
      // The socket was readable but held no complete application data, such as part of a record,
      // so it polls again under the same deadline.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      eof_ = true;
      return false;
    }
    const long n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

// From "a\r\nb" this returns "a\r\n" and keeps "b". An unfinished line stays buffered on timeout,
// so a later call can complete it.
std::optional<std::string> LineClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto pos = buf_.find('\n'); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos + 1);
      buf_.erase(0, pos + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// All lines share one deadline, and those that do not match are consumed. With no time left it
// returns none even if a match is already buffered, unlike `read_line`.
std::optional<std::string> LineClient::read_line_containing(std::string_view needle,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

// If the wait ends early nothing is consumed; what did arrive stays for the next read.
std::optional<std::string> LineClient::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n)
    if (!fill(deadline)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

bool LineClient::wait_closed(std::chrono::milliseconds timeout, std::string* rest) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // A failed fill that set `eof_` is the close being waited for; any other failure gives up and
    // keeps the buffer.
    if (!fill(deadline) && !eof_) return false;
  }
  if (rest != nullptr) *rest = std::move(buf_);
  buf_.clear();
  return true;
}

std::string LineClient::start_tls(const std::string& ca_pem, const std::string& host,
                                  const std::string& alpn) {
  if (fd_ < 0) return "not connected";
  auto t = std::make_unique<Tls>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(t->ctx);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  // The store takes its own reference to each certificate, so ours is freed right away. The loop
  // ends when no further PEM block is found, which leaves an error queued; it is cleared below so
  // it cannot be reported as the handshake's.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  t->ssl = SSL_new(t->ctx);
  in_addr ip{};
  // Addresses are checked against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(t->ssl, host.c_str());
    SSL_set1_host(t->ssl, host.c_str());
  }
  // ALPN wants each name preceded by a length byte: "h2,http/1.1" becomes 2, "h2", 8, "http/1.1",
  // 12 bytes in all.
  if (!alpn.empty()) {
    std::string wire;
    for (std::size_t start = 0; start <= alpn.size();) {
      const auto comma = std::min(alpn.find(',', start), alpn.size());
      wire += static_cast<char>(comma - start);
      wire.append(alpn, start, comma - start);
      start = comma + 1;
    }
    SSL_set_alpn_protos(t->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
  }
  SSL_set_fd(t->ssl, fd_);
  if (SSL_connect(t->ssl) != 1) {
    char b[256];
    ERR_error_string_n(ERR_get_error(), b, sizeof b);
    ERR_clear_error();
    return b[0] ? std::string(b) : std::string("handshake failed");
  }
  // Stored only after success, so after a failed handshake `send` and `fill` still treat the
  // socket as plain.
  tls_ = std::move(t);
  return "";
}

std::string LineClient::alpn_selected() const {
  if (!tls_) return "";
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  // Without a negotiated protocol the length is 0, giving "".
  SSL_get0_alpn_selected(tls_->ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string LineClient::peer_common_name() const {
  if (!tls_) return "";
  // This call adds a reference, hence the X509_free below.
  X509* cert = SSL_get1_peer_certificate(tls_->ssl);
  if (cert == nullptr) return "";
  // Zeroed, so a subject without a common name yields ""; longer names are cut to 255 characters.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

}  // namespace hostdesk::test
