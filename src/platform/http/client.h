#pragma once
// The HTTP client for outside services (libcurl).
//
//   ClientConfig cfg;
//   cfg.user_agent = std::string(platform::kProgramUserAgent);
//   cfg.base_url = "https://api.example";   // tests point this at a stand-in
//   auto client = Client::create(cfg);
//   auto req = ClientRequest::post("/v1/thing").json(R"({"a":1})");
//   auto res = co_await (*client)->send(req);     // on the blocking pool
//
// No proxy is used unless `proxy` is set (HTTP_PROXY and friends in the
// environment are ignored); redirects are off unless asked for; only http
// and https are spoken. One client reuses connections across requests and
// may be used from several threads at once.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/url.h"
#include "platform/result.h"

namespace hostdesk::platform::http {

namespace asio = boost::asio;

struct ClientConfig {
  std::string user_agent;  // "" = no User-Agent header
  // A request whose URL starts with '/' goes to base_url + that path.
  std::string base_url;
  // Trust only the roots in this PEM file (tests: the test CA).
  std::optional<std::string> ca_file;
  // A proxy URL; none when unset.
  std::optional<std::string> proxy;
  // Zero = no limit.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  // A transfer that receives no byte for this long fails ("Timeout was
  // reached: ..."); curl counts it in whole seconds, rounded up. Zero = no
  // limit.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = false;
  long max_redirects = 10;
  // Where send() and download_async() run the blocking transfer; unset =
  // the blocking pool of the caller's runtime (Runtime::blocking_executor_for).
  asio::any_io_executor blocking_executor;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute, or a path joined to the base URL
  Pairs query;      // appended form-encoded ('?' or '&')
  Headers headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's
  std::optional<bool> follow_redirects;              // overrides the client's
  // Bytes of the answer body kept; past it the transfer stops and the
  // response says `too_large`. Unset = no bound.
  std::optional<std::size_t> max_body;
  // When the answer's head arrived but its body then failed (connection
  // lost, time-out), send() answers with the head and `body_error` instead
  // of failing. Off = any failure fails the request.
  bool keep_failed_answer = false;

  static ClientRequest get(std::string url) { return make("GET", std::move(url)); }
  static ClientRequest post(std::string url) { return make("POST", std::move(url)); }
  static ClientRequest put(std::string url) { return make("PUT", std::move(url)); }
  static ClientRequest del(std::string url) { return make("DELETE", std::move(url)); }
  static ClientRequest make(std::string method, std::string url);

  ClientRequest& header(std::string name, std::string value);
  ClientRequest& param(std::string name, std::string value);
  // Body with "Content-Type: application/json".
  ClientRequest& json(std::string text);
  // Form-encoded body with "Content-Type: application/x-www-form-urlencoded".
  ClientRequest& form(const Pairs& pairs);
};

struct ClientResponse {
  long status = 0;
  Headers headers;  // of the final answer (after redirects)
  std::string body;
  std::string url;  // the final URL
  bool too_large = false;
  // With `keep_failed_answer`: why the body stopped short (body incomplete).
  std::optional<std::string> body_error;
};

struct DownloadOptions {
  // Gets every piece of a 2xx answer's body, in order; a failure stops the
  // transfer with that text.
  std::function<Result<void>(std::string_view)> sink;
  // After each piece: bytes so far and the announced total. Returning false
  // cancels the transfer.
  std::function<bool(std::uint64_t done, std::optional<std::uint64_t> total)> progress;
  // Larger answers fail (before any byte when the size is announced).
  std::optional<std::uint64_t> max_bytes;
  // Looked at while the transfer runs, also while it waits for bytes (about
  // once a second); once true the transfer stops with kDownloadCancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Asked as often as `cancel`, with the bytes so far: a text stops the
  // transfer with that text (a download that has become too slow).
  std::function<std::optional<std::string>(std::uint64_t done)> watch;
};

inline constexpr std::string_view kDownloadCancelled = "The download was cancelled";

struct DownloadResult {
  long status = 0;
  Headers headers;
  std::uint64_t bytes = 0;  // given to the sink
  // A non-2xx answer's body (not given to the sink), first 64 KiB.
  std::string error_body;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking forms (for threads that may block).
  Result<ClientResponse> perform(const ClientRequest& req) const;
  Result<DownloadResult> download(const ClientRequest& req, const DownloadOptions& options) const;

  // Awaitable forms: the transfer runs on the blocking executor and the
  // caller resumes on its own executor.
  asio::awaitable<Result<ClientResponse>> send(ClientRequest req) const;
  asio::awaitable<Result<DownloadResult>> download_async(ClientRequest req, DownloadOptions options) const;

  const ClientConfig& config() const { return config_; }
  // The URL a request goes to (base URL and query applied).
  std::string full_url(const ClientRequest& req) const;

 private:
  explicit Client(ClientConfig config);
  struct Shared;
  ClientConfig config_;
  std::unique_ptr<Shared> shared_;
  // Kept alive by the awaitable forms while a transfer runs.
  std::weak_ptr<const Client> self_;
};

// The size-cap failure of download().
std::string download_too_large_text(std::uint64_t max_bytes);

}  // namespace hostdesk::platform::http
