/*
 * Plays the device side of the Syncplay handshake with a real elliptic-curve key and a blocking
 * loopback socket. A test connects, sends the JSON from hello(), and lets answer_challenge() read
 * the server's challenge, sign it and send the auth message. Lines pass through buffer_, which
 * keeps what arrived beyond the line just returned. Key and signing failures throw, while socket
 * failures show as an empty result or a false one.
 */
#include "support/ecdsa_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "syncplay/devices/devices_crypto.h"

namespace hostdesk::test {

// EVP_PKEY_free accepts null, so this also holds when key generation fails and the constructor
// throws.
struct EcdsaTestKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

EcdsaTestKey::EcdsaTestKey(std::string_view curve) : impl_(std::make_unique<Impl>()) {
  // Any name other than "P-384" selects P-256.
  const char* group = curve == "P-384" ? "secp384r1" : "prime256v1";
  impl_->key = EVP_EC_gen(group);
  if (impl_->key == nullptr) throw std::runtime_error("EC key generation failed");
}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
EcdsaTestKey::~EcdsaTestKey() = default;
EcdsaTestKey::EcdsaTestKey(EcdsaTestKey&&) noexcept = default;
EcdsaTestKey& EcdsaTestKey::operator=(EcdsaTestKey&&) noexcept = default;

std::string EcdsaTestKey::spki_der() const {
  // A null pointer makes i2d_PUBKEY allocate the buffer, which must be released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(impl_->key, &der);
  if (len <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string EcdsaTestKey::public_key_b64() const { return syncplay::devices::encode_base64(spki_der()); }

std::string EcdsaTestKey::fingerprint() const { return syncplay::devices::fingerprint(spki_der()); }

std::string EcdsaTestKey::sign_der(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1) {
    // The first call gave only the largest possible size. A DER signature varies in length, so the
    // second call reports the real one and the string is cut to it.
    sig.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (sig.empty()) throw std::runtime_error("signing failed");
  return sig;
}

std::string EcdsaTestKey::sign_raw(std::string_view message) const {
  const std::string der = sign_der(message);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // Each number is padded with leading zeros to 32 bytes, r at offset 0 and s at 32. This fits
  // P-256 keys only, as P-384 numbers take up to 48 bytes.
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

std::string EcdsaTestKey::sign_challenge(std::string_view server_id, std::string_view nonce) const {
  return syncplay::devices::encode_base64(sign_der(syncplay::devices::signed_message(server_id, nonce)));
}

DeviceTestClient::DeviceTestClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // The constructor doesn't throw on a refused connection; connected() tells the caller.
    fd_ = -1;
  }
}

DeviceTestClient::~DeviceTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void DeviceTestClient::send_line(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

nlohmann::json DeviceTestClient::hello(std::string_view username, std::string_view room,
                                       std::optional<std::string> password) {
  nlohmann::json h{{"username", username},
                   {"room", {{"name", room}}},
                   {"version", "1.7.0"},
                   {"features", {{"corvanith", {{"protocol", 1}}}}}};
  if (password) h["password"] = *password;
  return {{"Hello", h}};
}

std::optional<nlohmann::json> DeviceTestClient::read_json(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so a trickle of bytes or blank lines can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before the closed and time-out checks, so lines already received are
    // still returned after the server closes.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      // A line that isn't JSON comes back as a JSON string with its text, which keeps it distinct
      // from a time-out.
      if (parsed.is_discarded()) return nlohmann::json(line);
      return parsed;
    }
    if (eof_ || fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must stay ahead of poll, which would wait without end on a negative time-out.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Bytes read here are dropped, not added to buffer_, so a later read_json() can't return them. A
// receive error counts as closed. A client that never connected waits out the time and gets false,
// since poll ignores a negative descriptor.
bool DeviceTestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) eof_ = true;
  }
  return true;
}

std::optional<nlohmann::json> DeviceTestClient::answer_challenge(const EcdsaTestKey& key,
                                                                 const AuthAnswer& answer) {
  auto challenge = read_json();
  // Any other message, such as a refusal, is returned with nothing sent, so the test can inspect
  // it.
  if (!challenge || !challenge->contains("Corvanith")) return challenge;
  const auto& c = (*challenge)["Corvanith"]["challenge"];
  const std::string server_id = c.value("serverId", "");
  const std::string nonce = c.value("nonce", "");
  // The signature is made with key even when public_key is overridden, so a test can send a key
  // and a signature that don't match.
  nlohmann::json auth{{"publicKey", answer.public_key.value_or(key.public_key_b64())},
                      {"signature", answer.signature.value_or(key.sign_challenge(server_id, nonce))},
                      {"deviceName", answer.device_name},
                      {"requestAccess", answer.request_access}};
  send_json({{"Corvanith", {{"auth", auth}}}});
  return challenge;
}

}  // namespace hostdesk::test
