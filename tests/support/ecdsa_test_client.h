#pragma once
// A device for tests: an ECDSA key (P-256 unless told otherwise) and a
// blocking Syncplay client on 127.0.0.1 that runs the device handshake.
// tests/support/ecdsa_test_client.py is the same client as a small program
// (python3-cryptography), for tests outside C++ such as the browser suite.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hostdesk::test {

class EcdsaTestKey {
 public:
  // "P-256" (prime256v1) or "P-384" (secp384r1).
  explicit EcdsaTestKey(std::string_view curve = "P-256");
  ~EcdsaTestKey();
  EcdsaTestKey(EcdsaTestKey&&) noexcept;
  EcdsaTestKey& operator=(EcdsaTestKey&&) noexcept;

  // DER SubjectPublicKeyInfo and its base64.
  std::string spki_der() const;
  std::string public_key_b64() const;
  // The device fingerprint of this key.
  std::string fingerprint() const;
  // DER ECDSA-SHA256 signature, and the same as raw r||s (32 + 32 bytes).
  std::string sign_der(std::string_view message) const;
  std::string sign_raw(std::string_view message) const;
  // base64 DER signature over the challenge of this server id and nonce.
  std::string sign_challenge(std::string_view server_id, std::string_view nonce) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the client puts into its "auth" answer.
struct AuthAnswer {
  std::string device_name = "Test device";
  bool request_access = false;
  // Overrides for the negative cases.
  std::optional<std::string> public_key;
  std::optional<std::string> signature;
};

class DeviceTestClient {
 public:
  explicit DeviceTestClient(std::uint16_t port);
  ~DeviceTestClient();
  DeviceTestClient(const DeviceTestClient&) = delete;
  DeviceTestClient& operator=(const DeviceTestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_line(std::string_view line);
  void send_json(const nlohmann::json& value) { send_line(value.dump()); }
  // The Hello of a client that announces the extension.
  static nlohmann::json hello(std::string_view username, std::string_view room = "lobby",
                              std::optional<std::string> password = std::nullopt);
  // The next line as JSON; nothing on time-out or when the server closed.
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection within the time-out
  // (lines still arriving are skipped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads the challenge line and answers it with the key.
  std::optional<nlohmann::json> answer_challenge(const EcdsaTestKey& key, const AuthAnswer& answer = {});

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace hostdesk::test
