/*
 * Picks a handler for each request by path and method and runs it inside the middleware chain.
 * handle() enters the first layer, each layer reaches the following one through its `next`, and
 * the innermost step selects the route, deals with the body as the route's mode asks and calls the
 * handler. Selection happens after the middleware has run its first part, so changes made there to
 * the path or method count, and 404 and 405 answers pass back through the chain too. Routes are
 * held by pointer while a request is suspended, so the router must be fully set up before it
 * serves.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <array>
#include <exception>

#include "logging/log.h"
#include "platform/http/url.h"

namespace hostdesk::platform::http {
namespace {

constexpr std::string_view kLogTarget = "platform::http";

// Bytes read per step while buffering a body.
constexpr std::size_t kBodyReadStep = 64 * 1024;
// Bytes read per step while skipping a body nobody reads.
constexpr std::size_t kDiscardStep = 16 * 1024;

// HEAD is added after GET because accepts() lets GET routes answer it: GET and POST give
// "GET,HEAD,POST". If HEAD is listed already, nothing is added.
std::string allow_header(const std::vector<std::string>& methods) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) out.push_back(',');
    out.append(m);
  };
  bool has_get = false, has_head = false;
  for (const auto& m : methods) {
    has_get = has_get || m == "GET";
    has_head = has_head || m == "HEAD";
  }
  for (const auto& m : methods) {
    add(m);
    if (m == "GET" && !has_head) add("HEAD");
  }
  (void)has_get;
  return out;
}

}  // namespace

// "/" gives one empty literal, and "/a/" gives "a" and an empty literal, so a trailing slash is
// significant when matching.
std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (true) {
    const auto slash = pattern.find('/');
    std::string_view seg = pattern.substr(0, slash);
    // This test must come before the plain parameter test, which `{*name}` would pass as well. For
    // `{*path}`, 7 characters long, the name is the 4 characters from index 2.
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' && seg[1] == '*') {
      out.push_back({Segment::rest, std::string(seg.substr(2, seg.size() - 3))});
      break;  // a catch-all ends the pattern
    } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      out.push_back({Segment::param, std::string(seg.substr(1, seg.size() - 2))});
    } else {
      out.push_back({Segment::literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

// Parameters are gathered locally and stored in the request only on a full match, so a route that
// fails halfway leaves req.params as it was.
Router::Match Router::match(const Route& r, std::string_view path, Request& req) {
  if (path.empty() || path.front() != '/') return Match::no;
  path.remove_prefix(1);
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::rest) {
      if (path.empty()) return Match::no;
      auto decoded = percent_decode(path);
      if (!decoded) return Match::bad_escape;
      params.emplace_back(s.text, std::move(*decoded));
      req.params = std::move(params);
      return Match::yes;
    }
    const auto slash = path.find('/');
    const bool last = i + 1 == r.segments.size();
    // The last segment must consume the rest; any other must be followed by '/'.
    if (last != (slash == std::string_view::npos)) return Match::no;
    // The path is split before decoding, so an escaped slash does not start a new segment: "a%2Fb"
    // fills one parameter with "a/b". Literals are compared with the undecoded text.
    std::string_view seg = path.substr(0, slash);
    if (s.kind == Segment::literal) {
      if (seg != s.text) return Match::no;
    } else {
      if (seg.empty()) return Match::no;
      auto decoded = percent_decode(seg);
      if (!decoded) return Match::bad_escape;
      params.emplace_back(s.text, std::move(*decoded));
    }
    path = last ? std::string_view{} : path.substr(slash + 1);
  }
  req.params = std::move(params);
  return Match::yes;
}

// Comparison is exact and case-sensitive. GET stands in for HEAD, but a HEAD route does not answer
// GET.
bool Router::accepts(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  for (const auto& m : methods) {
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

// Order of registration matters, as select() takes the first route that fits: for the same method,
// "/files/new" has to be added before "/files/{id}" or it is never reached.
Router& Router::route(std::vector<std::string> methods, std::string_view pattern, Handler h, RouteOptions o) {
  routes_.push_back({std::move(methods), parse_pattern(pattern), std::move(h), o});
  return *this;
}
Router& Router::get(std::string_view p, Handler h, RouteOptions o) {
  return route({"GET"}, p, std::move(h), o);
}
Router& Router::post(std::string_view p, Handler h, RouteOptions o) {
  return route({"POST"}, p, std::move(h), o);
}
Router& Router::put(std::string_view p, Handler h, RouteOptions o) {
  return route({"PUT"}, p, std::move(h), o);
}
Router& Router::del(std::string_view p, Handler h, RouteOptions o) {
  return route({"DELETE"}, p, std::move(h), o);
}
Router& Router::any(std::string_view p, Handler h, RouteOptions o) { return route({}, p, std::move(h), o); }

// A later call replaces the earlier fallback. Its segment list stays empty because select() uses
// it without matching a pattern.
Router& Router::fallback(Handler h, std::vector<std::string> methods, RouteOptions o) {
  fallback_ = Route{std::move(methods), {}, std::move(h), o};
  return *this;
}

Router& Router::use(Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

// The defaults are looked up for each request, so they also apply to routes added before this
// call.
Router& Router::default_body_limit(std::optional<std::size_t> limit) {
  default_limit_ = limit;
  return *this;
}

Router& Router::default_body_mode(BodyMode mode) {
  default_mode_ = mode;
  return *this;
}

asio::awaitable<Response> Router::handle(Request& req) const {
  // Every coroutine frame of the chain is an allocation per request: the
  // outermost frame (the first layer, or the dispatch without middleware)
  // also turns a handler's exception into the 500.
  if (middleware_.empty()) return dispatch(req, true);
  return invoke(0, req);
}

// The exception's text goes only to the log; the client gets a bare 500.
void Router::log_failure(const std::exception& e, const Request& req) {
  log::error(kLogTarget, "request handler failed", {{"error", e.what()}, {"path", req.path}});
}

// `layer` must be a valid index, which handle() ensures by going straight to dispatch when there
// is no middleware. With two layers, invoke(0) leads to invoke(1), whose `next` calls dispatch. A
// middleware that does not call `next` ends the chain with its own response.
asio::awaitable<Response> Router::invoke(std::size_t layer, Request& req) const {
  try {
    // The last layer's next step is the dispatch itself, without a frame of
    // this function around it.
    Next next = [this, layer](Request& r) {
      return layer + 1 == middleware_.size() ? dispatch(r, false) : invoke(layer + 1, r);
    };
    co_return co_await middleware_[layer](req, next);
  } catch (const std::exception& e) {
    if (layer > 0) throw;
    log_failure(e, req);
  }
  co_return bare(500);
}

const Router::Route* Router::select(Request& req, std::optional<Response>& answer) const {
  std::vector<std::string> allowed;
  bool path_matched = false;
  for (const Route& r : routes_) {
    const Match m = match(r, req.path, req);
    if (m == Match::no) continue;
    // A malformed escape ends the search at once with a 400, even if a later route could have
    // matched.
    if (m == Match::bad_escape) {
      answer = bad_request("Invalid URL: the path could not be percent-decoded");
      return nullptr;
    }
    path_matched = true;
    if (accepts(r.methods, req.method)) return &r;
    // The path fits but the method does not. The search goes on, since another route may serve the
    // same path with this method; otherwise the methods of all such routes end up in one Allow
    // header.
    allowed.insert(allowed.end(), r.methods.begin(), r.methods.end());
  }
  if (path_matched) {
    answer = method_not_allowed(allow_header(allowed));
    return nullptr;
  }
  if (fallback_) {
    if (!accepts(fallback_->methods, req.method)) {
      answer = method_not_allowed(allow_header(fallback_->methods));
      return nullptr;
    }
    // Parameters are written only on a match and nothing matched here, so whatever is present is
    // left over from before this call.
    req.params.clear();
    return &*fallback_;
  }
  answer = not_found();
  return nullptr;
}

asio::awaitable<Response> Router::dispatch(Request& req, bool catch_errors) const {
  try {
    std::optional<Response> answer;
    const Route* r = select(req, answer);
    if (r == nullptr) co_return std::move(*answer);
    // A request without a body (most GETs) skips the buffering step.
    const BodyMode mode = r->options.body.value_or(default_mode_);
    if (mode != BodyMode::stream && req.body_reader && !req.body_reader->at_end()) {
      // An empty result means the handler may run; a value is the error response to send in its
      // place.
      std::optional<Response> refused;
      if (mode == BodyMode::discard)
        refused = co_await discard_body(req, r->options.body_limit.value_or(kDiscardBodyLimit));
      else
        refused = co_await buffer_body(req, r->options.body_limit ? r->options.body_limit : default_limit_);
      if (refused) co_return std::move(*refused);
    }
    co_return co_await r->handler(req);
  } catch (const std::exception& e) {
    if (!catch_errors) throw;
    log_failure(e, req);
  }
  co_return bare(500);
}

// req.body is set only once the whole body has arrived, so a refused or failed read leaves it
// untouched.
asio::awaitable<std::optional<Response>> buffer_body(Request& req, std::optional<std::size_t> limit) {
  if (!req.body_reader) co_return std::nullopt;
  BodyReader& reader = *req.body_reader;
  if (reader.at_end()) co_return std::nullopt;
  if (limit && reader.content_length() && *reader.content_length() > *limit) co_return payload_too_large();
  std::string body;
  // The declared length is the client's word: it sizes the first allocation
  // only up to the limit (one read step without one).
  if (auto len = reader.content_length())
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*len, limit.value_or(kBodyReadStep))));
  while (true) {
    const std::size_t old = body.size();
    // With a limit of 10, the first step is at most 11 bytes. A 10-byte body then leaves a step of
    // 1, which reads the end, while an 11th byte gives 413. The step does not drop to 0 at the
    // limit, so a read of 0 bytes can be taken as the end.
    std::size_t step = kBodyReadStep;
    // One byte past the limit is enough to know it was exceeded.
    if (limit) step = std::min(step, *limit + 1 - std::min(old, *limit));
    body.resize(old + step);
    auto n = co_await reader.read(asio::buffer(body.data() + old, step));
    if (!n) co_return bad_request(std::string(kBodyUnreadablePrefix) + n.error());
    // Cuts off the part of the step that was not filled, so that the size compared with the limit
    // counts only received bytes.
    body.resize(old + *n);
    if (*n == 0) break;
    if (limit && body.size() > *limit) co_return payload_too_large();
  }
  req.body = std::move(body);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> discard_body(Request& req, std::size_t limit) {
  if (!req.body_reader) co_return std::nullopt;
  BodyReader& reader = *req.body_reader;
  if (reader.at_end()) co_return std::nullopt;
  // Refuses early when the length is declared; a body without one is caught by the running total
  // below.
  if (reader.content_length() && *reader.content_length() > limit) co_return payload_too_large();
  std::array<char, kDiscardStep> scratch;
  std::size_t total = 0;
  while (true) {
    auto n = co_await reader.read(asio::buffer(scratch));
    if (!n) co_return bad_request(std::string(kBodyUnreadablePrefix) + n.error());
    if (*n == 0) break;
    // Checked after each read, so up to one step beyond the limit may be taken in. With a 64 KiB
    // limit, four full 16 KiB reads pass and any further byte gives 413.
    total += *n;
    if (total > limit) co_return payload_too_large();
  }
  co_return std::nullopt;
}

}  // namespace hostdesk::platform::http
