#pragma once
// Routing by method and path pattern, with a middleware chain.
//
//   Router r;
//   r.get("/corvanith/files/{id}", download, {.body = BodyMode::stream});
//   r.any("/corvanith/mal/api/{*path}", mal_api, {.body = BodyMode::stream});
//   r.fallback(passthrough);            // every method, unmatched paths
//   r.use(vanilla_guard).use(cors_guard);  // runs in the order added
//   r.default_body_mode(BodyMode::discard);  // routes that read no body
//
// Patterns: literal segments, `{name}` (one non-empty segment) and a final
// `{*name}` (the rest of the path, at least one character). Parameters are
// percent-decoded; paths are matched as received (no case or slash folding).
// A path that matches a route whose methods do not include the request's
// gets 405 with an Allow header; GET routes also answer HEAD (the toolkit
// drops the body). With no fallback, unmatched paths get an empty 404.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace hostdesk::platform::http {

// The limit on whole request bodies unless a route or the router says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// The most of a body a route that reads none skips before it answers 413.
inline constexpr std::size_t kDiscardBodyLimit = 64 * 1024;

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
using Middleware = std::function<asio::awaitable<Response>(Request&, const Next&)>;

enum class BodyMode {
  buffered,  // read whole into req.body before the handler (413 past the limit)
  stream,    // the handler reads req.body_stream() itself
  // The handler reads no body: the router reads and drops it before the
  // handler, 413 past the limit (kDiscardBodyLimit unless the route says
  // otherwise); nothing of it is kept.
  discard,
};

struct RouteOptions {
  // Unset = the router's default mode (buffered unless default_body_mode
  // says otherwise).
  std::optional<BodyMode> body = std::nullopt;
  // Limit of a buffered or discarded body; unset = the router's default
  // limit (buffered) or kDiscardBodyLimit (discard).
  std::optional<std::size_t> body_limit = std::nullopt;
};

class Router {
 public:
  // `methods` empty = every method.
  Router& route(std::vector<std::string> methods, std::string_view pattern, Handler h, RouteOptions o = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& post(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& put(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& del(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& any(std::string_view pattern, Handler h, RouteOptions o = {});
  // For paths no route matches; `methods` empty = every method, otherwise
  // other methods get 405.
  Router& fallback(Handler h, std::vector<std::string> methods = {}, RouteOptions o = {});
  // Middleware runs in the order added, around routes and fallback alike.
  Router& use(Middleware m);
  // The default limit of buffered bodies; nullopt switches it off.
  Router& default_body_limit(std::optional<std::size_t> limit);
  // The body mode of routes (and the fallback) that do not name one.
  Router& default_body_mode(BodyMode mode);

  // Runs the chain for one request. Never throws; a handler's exception
  // becomes a 500.
  asio::awaitable<Response> handle(Request& req) const;

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::vector<std::string> methods;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };
  enum class Match { no, yes, bad_escape };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static Match match(const Route& r, std::string_view path, Request& req);
  static bool accepts(const std::vector<std::string>& methods, std::string_view method);
  static void log_failure(const std::exception& e, const Request& req);
  // Middleware `layer` and what follows it; the first layer turns an
  // exception into a 500, the others pass it up.
  asio::awaitable<Response> invoke(std::size_t layer, Request& req) const;
  // The matching route, or null with the answer set (404, 405, 400).
  const Route* select(Request& req, std::optional<Response>& answer) const;
  // Runs the matching route; `catch_errors` turns a handler's exception
  // into a 500 here instead of passing it up the middleware chain.
  asio::awaitable<Response> dispatch(Request& req, bool catch_errors) const;

  std::vector<Route> routes_;
  std::optional<Route> fallback_;
  std::vector<Middleware> middleware_;
  std::optional<std::size_t> default_limit_ = kDefaultBodyLimit;
  BodyMode default_mode_ = BodyMode::buffered;
};

// Reads a whole body through `reader`, refusing more than `limit` bytes
// (413 text) before or while reading; a failed read gives 400. Memory is
// taken as the bytes arrive: a declared length reserves at most `limit`.
asio::awaitable<std::optional<Response>> buffer_body(Request& req, std::optional<std::size_t> limit);
// Reads and drops a body of at most `limit` bytes (413 text past it, 400
// when a read fails); nothing is kept.
asio::awaitable<std::optional<Response>> discard_body(Request& req, std::size_t limit);

}  // namespace hostdesk::platform::http
