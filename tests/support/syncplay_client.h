#pragma once
// The stock Syncplay client (Debian's `syncplay`, 1.6.9) run headless for
// end-to-end tests: its own HOME, mpv with null outputs and an IPC socket,
// console commands through a pipe on stdin, and its output in a log file.
// Every process is started in its own process group and killed on
// destruction.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hostdesk::test {

// Makes a small test video with mpv (no ffmpeg needed); returns false on failure.
bool make_test_media(const std::filesystem::path& out, int seconds = 300);

struct SyncplayClientOptions {
  std::filesystem::path dir;    // scratch folder for this client (created)
  std::string name;             // user name
  std::string room;             // room to join
  std::uint16_t port = 0;       // server port on 127.0.0.1
  std::filesystem::path media;  // file to open
  // When set, the client trusts only this CA (a certifi stand-in first on
  // PYTHONPATH); the client always asks for the TLS upgrade.
  std::optional<std::filesystem::path> ca_pem;
};

class SyncplayClient {
 public:
  explicit SyncplayClient(SyncplayClientOptions opts);
  ~SyncplayClient();
  SyncplayClient(const SyncplayClient&) = delete;
  SyncplayClient& operator=(const SyncplayClient&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends one console command ("p", "s 1:00", "ch hi").
  bool command(const std::string& line);
  // The client's output so far.
  std::string log() const;
  // Waits until the output contains `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The number of times `text` occurs in the output.
  std::size_t log_count(const std::string& text) const;

  // Asks mpv for a property over its IPC socket; none when it does not answer.
  std::optional<nlohmann::json> mpv_property(const std::string& name);
  // Waits until the mpv property satisfies `pred`.
  bool wait_property(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one mpv command (an array), ignoring the answer.
  bool mpv_command(const nlohmann::json& command);

  // Quits through mpv, then waits for the process; kills the group if needed.
  void stop();

 private:
  bool connect_ipc();
  std::optional<nlohmann::json> ipc_request(nlohmann::json command);

  SyncplayClientOptions opts_;
  std::filesystem::path log_path_;
  std::filesystem::path sock_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int ipc_fd_ = -1;
  std::string ipc_buf_;
  int next_request_ = 1;
};

}  // namespace hostdesk::test
