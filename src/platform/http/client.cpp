/*
 * Sends HTTP requests through libcurl and returns either the whole answer in memory or a download
 * passed on piece by piece. A request goes through full_url and setup, which configures a fresh
 * easy handle; perform or download then adds its own body callback and blocks until curl is done.
 * The coroutine versions run the same two functions on a blocking pool. Each client has one curl
 * share object, guarded by its own mutexes, which its transfers attach to. Clients come from
 * create, because the coroutines need the self-reference it stores.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

#include "platform/runtime/runtime.h"
#include "platform/spawn.h"

namespace hostdesk::platform::http {
namespace {

// How much of a non-2xx download answer is kept for the error text.
constexpr std::size_t kErrorBodyKeep = 64 * 1024;

// curl's global set-up must come before its other calls, and call_once keeps clients created at
// the same time on several threads from running it twice. create calls this before the constructor
// makes the share object.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An executor set in the configuration wins; otherwise the pool is the one that Runtime ties to
// the caller's own executor.
asio::any_io_executor blocking_pool(const ClientConfig& cfg, const asio::any_io_executor& home) {
  return cfg.blocking_executor ? cfg.blocking_executor : Runtime::blocking_executor_for(home);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Collects the header fields of the latest answer (a redirect or a 100
// starts a new set).
struct HeaderSink {
  Headers headers;
  bool complete = false;  // the empty line after the last head's fields came
  // curl calls this once for each header line, which is not null-terminated, hence the explicit
  // length. After a redirect, the "HTTP/" line of the second answer clears the first one's fields,
  // so just the last set remains. A line such as "ETag:  abc" is stored as "ETag" and "abc".
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<HeaderSink*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
      self->complete = false;
    } else if (line.empty()) {
      self->complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      self->headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    // Any other count would make curl abort the transfer, so lines that are skipped must also be
    // reported as consumed.
    return size * n;
  }
};

// Joins curl's general text for the code with the detail from the error buffer, if there is one.
// The detail is left out when it only repeats the general text.
std::string curl_error(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf && errbuf[0]) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail != text) text += ": " + detail;
  }
  return text;
}

}  // namespace

// The share object and one mutex for each kind of shared data. curl gets the address of this
// object as callback data, so it must not move; Client keeps it behind a unique_ptr.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access argument is ignored, so readers lock each other out as well. curl's data kind is
    // the index, which is why the array has CURL_LOCK_DATA_LAST entries.
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections, DNS answers and TLS sessions are reused across requests.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
};

ClientRequest ClientRequest::make(std::string method, std::string url) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

ClientRequest& ClientRequest::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

ClientRequest& ClientRequest::param(std::string name, std::string value) {
  query.emplace_back(std::move(name), std::move(value));
  return *this;
}

ClientRequest& ClientRequest::json(std::string text) {
  headers.set("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

ClientRequest& ClientRequest::form(const Pairs& pairs) {
  headers.set("Content-Type", "application/x-www-form-urlencoded");
  body = form_encode(pairs);
  return *this;
}

// One wording for both ways a download can hit the limit: curl's own check and the count in
// DownloadSink.
std::string download_too_large_text(std::uint64_t max_bytes) {
  return fmt::format("The download is larger than the limit of {} bytes", max_bytes);
}

Client::Client(ClientConfig config) : config_(std::move(config)), shared_(std::make_unique<Shared>()) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(ClientConfig config) {
  global_init();
  std::shared_ptr<Client> c(new Client(std::move(config)));
  // The constructor cannot return an error, so a failed curl_share_init shows up as a null share
  // and is turned into one here.
  if (!c->shared_->share) return fail("The HTTP client could not be created");
  // Lets send and download_async lock a shared pointer to this client. It is a weak reference, so
  // the client does not keep itself alive.
  c->self_ = c;
  return c;
}

std::string Client::full_url(const ClientRequest& req) const {
  std::string url = req.url;
  if (!url.empty() && url.front() == '/' && !config_.base_url.empty()) {
    std::string_view base = config_.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    url = std::string(base) + url;
  }
  if (!req.query.empty()) {
    // A URL that already has a query is extended: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(req.query);
  }
  return url;
}

namespace {

// Everything one transfer needs alive while curl runs it.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  HeaderSink header_sink;
};

int mark_close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  set_close_on_exec(fd);
  return CURL_SOCKOPT_OK;
}

// Applies everything perform and download have in common; the callers add the body callbacks. curl
// copies string options such as the URL, so a temporary will do for them, but not the request
// body, which req must keep alive until the transfer ends.
Result<void> setup(Transfer& t, const ClientConfig& cfg, CURLSH* share, const ClientRequest& req,
                   const std::string& url) {
  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail("The HTTP client could not start a request");
  CURL* e = t.easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  // Transfers run on pool threads, where curl's signal-based timeouts would be unsafe.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl opens its connections without close-on-exec.
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &mark_close_on_exec);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy string switches off the environment's proxy variables.
  curl_easy_setopt(e, CURLOPT_PROXY, cfg.proxy ? cfg.proxy->c_str() : "");
  if (cfg.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, cfg.ca_file->c_str());
    // Clearing the directory leaves the given file as the CA source, without the system's
    // certificate directory beside it.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!cfg.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());
  // The request's own timeout goes before the client's. A value of zero or less sets no limit on
  // the total time.
  const auto timeout = req.timeout.value_or(cfg.timeout);
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (cfg.stall_timeout.count() > 0) {
    // curl counts in whole seconds, so milliseconds are rounded up: 1500 gives (1500 + 999) / 1000
    // = 2. Rounding down would turn 500 into 0, which switches the check off.
    const long seconds = static_cast<long>((cfg.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (cfg.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
  const bool follow = req.follow_redirects.value_or(cfg.follow_redirects);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, cfg.max_redirects);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Sets only the method's name. Where POSTFIELDS follows below, curl sends the request as a
    // POST but with this name, which is how PUT and PATCH carry a body.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // POST, PUT and PATCH count as having a body even when it is empty, so they go out with a length
  // of zero. GET and HEAD never send one, whatever req.body holds.
  const bool has_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (has_body && req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // An explicit size lets the body contain null bytes; otherwise curl would measure it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers.fields()) {
    // For curl, "Name:" removes a header, while "Name;" sends it with an empty value, so an empty
    // value needs the second form.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // No headers the caller did not ask for: curl would add a form content
  // type to bodies and an Expect to large ones.
  if (!req.headers.has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (!req.headers.has("Expect")) list = curl_slist_append(list, "Expect:");
  t.headers.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderSink::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t.header_sink);
  return {};
}

// Stays 0 while no answer has arrived, for example when the connection failed.
long status_of(CURL* e) {
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

struct BodySink {
  std::string* body;
  std::optional<std::size_t> max;
  bool too_large = false;
  static size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<BodySink*>(user);
    const size_t len = size * n;
    // Fills the body up to the limit and then stops the transfer. With a limit of 10, 8 bytes held
    // and 5 arriving, 2 are added and too_large is set; a body of exactly 10 passes.
    if (self->max && self->body->size() + len > *self->max) {
      self->body->append(data, *self->max - self->body->size());
      self->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->body->append(data, len);
    return len;
  }
};

struct DownloadSink {
  CURL* easy;
  const DownloadOptions* options;
  HeaderSink* headers;
  DownloadResult* result;
  std::optional<std::string> failure;
  bool checked_size = false;

  static size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<DownloadSink*>(user);
    const size_t len = size * n;
    const long status = status_of(self->easy);
    if (status < 200 || status >= 300) {
      auto& keep = self->result->error_body;
      // Keeps the first 64 KiB and drops the rest. With 65000 bytes held, 536 more fit. The inner
      // min keeps the subtraction from wrapping below zero. Returning the full length lets curl go
      // on reading.
      keep.append(data, std::min(len, kErrorBodyKeep - std::min(kErrorBodyKeep, keep.size())));
      return len;
    }
    std::optional<std::uint64_t> total;
    curl_off_t announced = -1;
    curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) total = static_cast<std::uint64_t>(announced);
    const auto& cap = self->options->max_bytes;
    // An announced size above the limit fails on the first piece, before the sink gets any data.
    // The running count covers answers that announce no length.
    if (cap && ((total && *total > *cap) || self->result->bytes + len > *cap)) {
      self->failure = download_too_large_text(*cap);
      return CURL_WRITEFUNC_ERROR;
    }
    if (self->options->sink) {
      if (auto ok = self->options->sink(std::string_view(data, len)); !ok) {
        self->failure = ok.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    // Counted after the sink has accepted the piece, so progress and watch see only bytes that
    // were passed on.
    self->result->bytes += len;
    if (self->options->progress && !self->options->progress(self->result->bytes, total)) {
      self->failure = std::string(kDownloadCancelled);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  // curl calls this during the transfer even when no data arrives, so a cancel or a watch can end
  // a stalled download. A nonzero return aborts it, with the reason left in failure.
  static int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<DownloadSink*>(user);
    if (self->options->cancel && self->options->cancel->load()) {
      self->failure = std::string(kDownloadCancelled);
      return 1;
    }
    if (self->options->watch) {
      if (auto stop = self->options->watch(self->result->bytes)) {
        self->failure = std::move(*stop);
        return 1;
      }
    }
    return 0;
  }
};

}  // namespace

Result<ClientResponse> Client::perform(const ClientRequest& req) const {
  Transfer t;
  ClientResponse res;
  res.url = full_url(req);
  if (auto ok = setup(t, config_, shared_->share, req, res.url); !ok) return fail(ok.error());
  BodySink sink{&res.body, req.max_body};
  curl_easy_setopt(t.easy.get(), CURLOPT_WRITEFUNCTION, &BodySink::on_data);
  curl_easy_setopt(t.easy.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(t.easy.get());
  res.status = status_of(t.easy.get());
  // Stopping at the body limit makes curl report a write error, but here that is a usual result,
  // marked by too_large. Other errors fail unless the caller asked to keep the answer and a
  // complete final head had come; then the partial body is returned with body_error set.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.too_large)) {
    if (!req.keep_failed_answer || !t.header_sink.complete || res.status < 200)
      return fail(curl_error(code, t.errbuf.data()));
    res.body_error = curl_error(code, t.errbuf.data());
  }
  res.headers = std::move(t.header_sink.headers);
  res.too_large = sink.too_large;
  char* effective = nullptr;
  // After redirects this is the last address used. The string belongs to the handle, so it is
  // copied before the Transfer goes.
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) res.url = effective;
  return res;
}

Result<DownloadResult> Client::download(const ClientRequest& req, const DownloadOptions& options) const {
  Transfer t;
  if (auto ok = setup(t, config_, shared_->share, req, full_url(req)); !ok) return fail(ok.error());
  DownloadResult result;
  DownloadSink sink{t.easy.get(), &options, &t.header_sink, &result, std::nullopt};
  curl_easy_setopt(t.easy.get(), CURLOPT_WRITEFUNCTION, &DownloadSink::on_data);
  curl_easy_setopt(t.easy.get(), CURLOPT_WRITEDATA, &sink);
  if (options.cancel || options.watch) {
    curl_easy_setopt(t.easy.get(), CURLOPT_XFERINFOFUNCTION, &DownloadSink::on_xfer);
    curl_easy_setopt(t.easy.get(), CURLOPT_XFERINFODATA, &sink);
    // curl leaves the progress callback off by default; it is switched on only when there is
    // something to check.
    curl_easy_setopt(t.easy.get(), CURLOPT_NOPROGRESS, 0L);
  }
  if (options.max_bytes) {
    curl_easy_setopt(t.easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_bytes));
  }
  const CURLcode code = curl_easy_perform(t.easy.get());
  // Looked at before curl's code, which for a stop from a callback would only say that writing
  // failed or that a callback aborted.
  if (sink.failure) return fail(*sink.failure);
  if (code == CURLE_FILESIZE_EXCEEDED) return fail(download_too_large_text(*options.max_bytes));
  if (code != CURLE_OK) return fail(curl_error(code, t.errbuf.data()));
  result.status = status_of(t.easy.get());
  result.headers = std::move(t.header_sink.headers);
  return result;
}

asio::awaitable<Result<ClientResponse>> Client::send(ClientRequest req) const {
  // The job holds this pointer, so the client and its share object outlive the transfer even if
  // the caller lets go of the client meanwhile.
  auto self = self_.lock();
  // Named: g++ 12 mishandles lambda temporaries inside co_await expressions.
  auto job = [self, req = std::move(req)] { return self->perform(req); };
  auto pool = blocking_pool(config_, co_await asio::this_coro::executor);
  co_return co_await spawn_blocking(std::move(pool), std::move(job));
}

asio::awaitable<Result<DownloadResult>> Client::download_async(ClientRequest req,
                                                               DownloadOptions options) const {
  auto self = self_.lock();
  // The request and options are moved into the job, which keeps the body that curl points to and
  // the callbacks alive on the pool thread. The sink, progress and watch functions are therefore
  // called there, not on the coroutine's executor.
  auto job = [self, req = std::move(req), options = std::move(options)] {
    return self->download(req, options);
  };
  auto pool = blocking_pool(config_, co_await asio::this_coro::executor);
  co_return co_await spawn_blocking(std::move(pool), std::move(job));
}

}  // namespace hostdesk::platform::http
