#pragma once
// A raw line client for the Syncplay port: a blocking TCP socket on loopback
// with bounded waits, optionally upgraded to TLS in place (as the protocol's
// {"TLS"} request does). Reads split on LF; CR LF is kept so tests can check
// the exact bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hostdesk::test {

// A client's Hello line for `room` (client version 1.6.9), without the line
// end: what a real client sends first.
std::string hello(std::string_view user, std::string_view room = "r");

class LineClient {
 public:
  // Connects to 127.0.0.1:port, from `source` (another loopback address,
  // "127.0.0.2") when given; `connected()` tells whether it worked.
  explicit LineClient(std::uint16_t port, const char* source = nullptr);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all bytes (through TLS once upgraded); false on failure.
  bool send(std::string_view bytes);
  // Sends one line with CR LF appended.
  bool send_line(std::string_view line) { return send(std::string(line) + "\r\n"); }

  // The next line including its line end, or none when the wait ends, the
  // peer closed or an error came first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until one contains `needle`; returns it.
  std::optional<std::string> read_line_containing(
      std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Exactly n bytes, or none.
  std::optional<std::string> read_bytes(std::size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Waits until the peer closes (end of stream or reset); returns everything
  // received meanwhile in `rest` (if given). False when the wait ended first.
  bool wait_closed(std::chrono::milliseconds timeout, std::string* rest = nullptr);

  // Runs a TLS client handshake on the socket, trusting only `ca_pem`, with
  // SNI and verification for `host` (an IP address checks the IP SAN).
  // `alpn` offers its protocols when not empty (comma-separated, most
  // preferred first). Empty text on success, else
  // the failure.
  std::string start_tls(const std::string& ca_pem, const std::string& host = "127.0.0.1",
                        const std::string& alpn = "");
  // The ALPN protocol the server chose ("" for none).
  std::string alpn_selected() const;
  // The common name of the certificate the server showed ("" for none).
  std::string peer_common_name() const;

  // Closes the socket now.
  void close();

 private:
  // Reads what is available into buf_ within the deadline; false on
  // timeout, end or error (eof_ tells which).
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

}  // namespace hostdesk::test
