// The shared port's routes, guards and CORS answers over real sockets.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mux_fixture.h"

namespace hostdesk::syncplay::test_mux {
namespace {

// Checks which answer each route, guard and cross-origin rule gives. Most of it is a table: every
// case becomes a test of its own that starts a server, writes the request by hand and compares
// status, body and headers. The info tests instead run the handler directly on a room server they
// control, so that the whole JSON can be compared. The remaining tests switch modes on an open
// connection and check the origin helpers without any server.
struct Case {
  const char* name;
  std::string method;
  std::string path;
  // Extra header lines; "{host}" is replaced by the server's address.
  std::vector<std::string> headers;
  // Always checked, unlike the body and the headers.
  unsigned status;
  std::optional<std::string> body;  // checked when set
  // Expected header values; "" = must be absent.
  std::vector<std::pair<std::string, std::string>> expect;
};

const std::string kExposed = "Content-Range, Accept-Ranges, Content-Length, Content-Type";

std::vector<Case> cases() {
  const std::string origin = std::string("Origin: ") + kAllowedOrigin;
  // OPTIONS counts as a preflight only with Access-Control-Request-Method: without it
  // /corvanith/info answers 405, with it even the unrouted /x answers 204. The origin guard still
  // comes first, so a preflight from an unlisted origin gets 403.
  return {
      {"InfoPlain",
       "GET",
       "/corvanith/info",
       {},
       200,
       std::nullopt,
       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", ""}}},
      {"InfoHeadHasNoBody", "HEAD", "/corvanith/info", {}, 200, "", {}},
      {"PostOnInfoIsMethodNotAllowed", "POST", "/corvanith/info", {}, 405, "", {{"Allow", "GET,HEAD"}}},
      {"WsWithoutUpgradeIsRefused",
       "GET",
       "/corvanith/ws",
       {},
       400,
       "Connection header did not include 'upgrade'",
       {}},
      {"WsTrailingSlashGoesToFallback",
       "GET",
       "/corvanith/ws/",
       {},
       404,
       "Not found",
       {{"Content-Type", ""}}},
      {"UpperCasePathGoesToFallback", "GET", "/Corvanith/ws", {}, 404, "Not found", {}},
      {"UnknownPathGoesToFallback",
       "DELETE",
       "/web/index.html",
       {},
       404,
       "Not found",
       {{"Content-Type", ""}}},
      {"VoiceOff",
       "GET",
       "/corvanith/voice",
       {},
       404,
       "voice disabled on this server",
       {{"Content-Type", ""}}},
      {"SameOriginPassesUntouched",
       "GET",
       "/corvanith/info",
       {"Origin: http://{host}"},
       200,
       std::nullopt,
       {{"Access-Control-Allow-Origin", ""}, {"Vary", ""}}},
      {"UpperCaseSchemeIsCrossOrigin",
       "GET",
       "/corvanith/info",
       {"Origin: HTTP://{host}"},
       403,
       "This web page isn't allowed to use this server",
       {}},
      {"SameOriginHostCaseIgnored",
       "GET",
       "/corvanith/info",
       {"Origin: http://LOCALHOST:1", "Host: localhost:1"},
       200,
       std::nullopt,
       {{"Access-Control-Allow-Origin", ""}}},
      {"NullOriginRefused",
       "GET",
       "/corvanith/info",
       {"Origin: null"},
       403,
       "This web page isn't allowed to use this server",
       {{"Content-Type", ""}}},
      {"EmptyOriginRefused",
       "GET",
       "/corvanith/info",
       {"Origin: "},
       403,
       "This web page isn't allowed to use this server",
       {}},
      {"OriginWithUserPartRefused",
       "GET",
       "/corvanith/info",
       {"Origin: http://me@allowed.test:8080"},
       403,
       "This web page isn't allowed to use this server",
       {}},
      {"OriginNotListedRefused",
       "GET",
       "/web/x",
       {"Origin: https://evil.test"},
       403,
       "This web page isn't allowed to use this server",
       {}},
      {"AllowedOriginGetsCorsHeaders",
       "GET",
       "/corvanith/info",
       {origin},
       200,
       std::nullopt,
       {{"Access-Control-Allow-Origin", kAllowedOrigin},
        {"Vary", "Origin"},
        {"Access-Control-Expose-Headers", kExposed},
        {"cross-origin-resource-policy", "cross-origin"}}},
      {"AllowedOriginKeepsItsSlash",
       "GET",
       "/corvanith/info",
       {"Origin: HTTP://Allowed.test:8080/"},
       200,
       std::nullopt,
       {{"Access-Control-Allow-Origin", "HTTP://Allowed.test:8080/"}}},
      {"CorsHeadersAlsoOnFallbackAnswers",
       "PATCH",
       "/anything",
       {origin},
       404,
       "Not found",
       {{"Access-Control-Allow-Origin", kAllowedOrigin}, {"Vary", "Origin"}}},
      {"CorsHeadersOn405",
       "OPTIONS",
       "/corvanith/info",
       {origin},
       405,
       "",
       {{"Access-Control-Allow-Origin", kAllowedOrigin}}},
      {"Preflight",
       "OPTIONS",
       "/corvanith/mal/token",
       {origin, "Access-Control-Request-Method: POST"},
       204,
       "",
       {{"Access-Control-Allow-Origin", kAllowedOrigin},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Methods", "GET, HEAD, PUT, POST, PATCH, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers",
         "Authorization, Range, Content-Type, X-Corvanith-Session, X-MAL-CLIENT-ID"},
        {"Access-Control-Max-Age", "600"},
        {"access-control-allow-private-network", ""}}},
      {"PreflightPrivateNetwork",
       "OPTIONS",
       "/x",
       {origin, "Access-Control-Request-Method: GET", "access-control-request-private-network: TRUE"},
       204,
       "",
       {{"access-control-allow-private-network", "true"}}},
      {"PreflightPrivateNetworkOtherValue",
       "OPTIONS",
       "/x",
       {origin, "Access-Control-Request-Method: GET", "access-control-request-private-network: yes"},
       204,
       "",
       {{"access-control-allow-private-network", ""}}},
      {"PreflightFromRefusedOrigin",
       "OPTIONS",
       "/x",
       {"Origin: https://evil.test", "Access-Control-Request-Method: GET"},
       403,
       "This web page isn't allowed to use this server",
       {}},
  };
}

// Joins the server fixture with the table, so every case runs against a fresh server and none sees
// what another left behind.
class MuxRoutes : public MuxServer, public ::testing::WithParamInterface<Case> {};

TEST_P(MuxRoutes, Answers) {
  start();
  const Case& c = GetParam();
  // Tracks whether the case supplies its own Host, since a request with two of them is not valid.
  bool has_host = false;
  std::string req = fmt::format("{} {} HTTP/1.1\r\n", c.method, c.path);
  for (auto h : c.headers) {
    if (auto at = h.find("{host}"); at != std::string::npos) h.replace(at, 6, host());
    if (h.starts_with("Host:")) has_host = true;
    req += h + "\r\n";
  }
  if (!has_host) req += "Host: " + host() + "\r\n";
  req += "\r\n";
  test::RawConnection conn(port());
  conn.send(req);
  // An answer to HEAD may announce a length without sending a body, so the reader must be told not
  // to wait for one.
  auto r = conn.read_response(c.method == "HEAD");
  EXPECT_EQ(r.status, c.status) << r.head << r.body;
  if (c.body) {
    EXPECT_EQ(r.body, *c.body);
  }
  for (const auto& [name, value] : c.expect) {
    if (value.empty())
      EXPECT_FALSE(r.headers.has(name)) << name << " in\n" << r.head;
    else
      EXPECT_EQ(r.headers.get(name).value_or("<absent>"), value) << name;
  }
}

// The last argument names each test after its case. GoogleTest needs these names to be unique and
// made of letters, digits and underscores, so a new case must follow that.
INSTANTIATE_TEST_SUITE_P(Table, MuxRoutes, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler over a room state of the test's own (a running server's
// watchdog keeps its LAN facts up to date by itself).
std::string info_body(RoomServer& rs) {
  mux::MuxState state;
  // The empty deleter is there because rs belongs to the caller and must not be deleted here.
  // owner stays in scope until the handler has finished.
  auto owner = std::shared_ptr<RoomServer>(&rs, [](RoomServer*) {});
  state.room_server = owner;
  asio::io_context io;
  // This only queues the handler. io.run() then runs it on this thread until no work is left, so
  // the result is ready at get, which would also rethrow an exception from the handler.
  auto f = asio::co_spawn(io, mux::server_info(state), asio::use_future);
  io.run();
  auto r = f.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  return r.body;
}

TEST(MuxInfo, GoldenJson) {
  platform::ManualClock clock;
  RoomServer rs(clock);
  {
    // The lock covers just the changes and is released at the end of the block, before the handler
    // runs.
    auto lock = rs.lock();
    // The certificate name given here is what turns https on and appears under tls in the expected
    // JSON.
    rs.set_lan_info(LanInfo{"home.example.org", {"192.168.1.20:8999"}, "nas.local"});
    // Voice has no entry in the expected JSON, so turning it on must leave the answer unchanged.
    rs.set_voice(true);
  }
  // Compared as text, so the order of the keys and the lack of spaces are part of the expectation,
  // not just the values.
  EXPECT_EQ(info_body(rs),
            R"({"capabilities":{"fileRelay":false,"https":true,"jellyfin":false,"mal":true,"plex":false,)"
            R"("roomSettings":true,"websocket":true},"protocol":1,"server":"CorvanithHostdesk",)"
            R"("tls":{"name":"home.example.org"},"version":"2.1.3"})");
  {
    auto lock = rs.lock();
    // Works on a copy and hands it back, so every setting other than vanilla mode keeps its value.
    RoomConfig c = rs.config();
    c.vanilla_mode = true;
    rs.apply_settings(c);
  }
  // The LAN facts are still set, yet https is false and tls is null: vanilla mode hides them along
  // with the other capabilities, while protocol, server and version remain.
  EXPECT_EQ(info_body(rs),
            R"({"capabilities":{"fileRelay":false,"https":false,"jellyfin":false,"mal":false,"plex":false,)"
            R"("roomSettings":false,"websocket":false},"protocol":1,"server":"CorvanithHostdesk",)"
            R"("tls":null,"version":"2.1.3"})");
}

TEST_F(MuxServer, InfoOverTheSocketWithoutCertificate) {
  start();
  auto r = test::raw_request(port(), "GET /corvanith/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200u);
  // No certificate name is set here, so https is false and tls null, but mal, roomSettings and
  // websocket stay on.
  EXPECT_EQ(r.body,
            R"({"capabilities":{"fileRelay":false,"https":false,"jellyfin":false,"mal":true,"plex":false,)"
            R"("roomSettings":true,"websocket":true},"protocol":1,"server":"CorvanithHostdesk",)"
            R"("tls":null,"version":"2.1.3"})");
}

TEST(MuxInfo, GoneServerIsNotFound) {
  // Left without a room server, which the handler must answer like an unknown path, with no
  // headers at all.
  mux::MuxState state;
  asio::io_context io;
  auto f = asio::co_spawn(io, mux::server_info(state), asio::use_future);
  io.run();
  auto r = f.get();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Not found");
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(MuxServer, VanillaModeClosesEveryRouteOnAnOpenConnection) {
  start();
  for (const char* path : {"/corvanith/info", "/corvanith/ws", "/corvanith/mal/api/x", "/web/index.html"}) {
    // Each path needs a new connection, because the vanilla answer closes the one it came on.
    test::RawConnection conn(port());
    conn.send("GET /corvanith/info HTTP/1.1\r\nHost: x\r\n\r\n");
    // The good answer proves the connection was open and in use before the mode changed.
    ASSERT_EQ(conn.read_response().status, 200u);
    set_vanilla(true);
    // The unlisted origin would normally get 403; the 404 shows that vanilla mode is decided
    // before the origin guard and before any route.
    conn.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.test\r\n\r\n", path));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "Not found");
    EXPECT_EQ(r.headers.get("Connection").value_or(""), "close");
    EXPECT_TRUE(conn.closed_by_peer());
    // The next round needs normal mode again, or its first request would fail the 200 check.
    set_vanilla(false);
  }
}

TEST(MuxOrigins, Normalisation) {
  // Accepted origins come out trimmed, in lower case and without trailing slashes, even two of
  // them. A port stays as written, so :80 is kept for http although it is the default. Anything
  // beyond scheme, host and port, such as a path, query, fragment or user part, gives no value, as
  // do other schemes and hosts with a space or an underscore.
  struct {
    const char* in;
    std::optional<std::string> out;
  } table[] = {
      {" HTTP://LocalHost:5173/ ", "http://localhost:5173"},
      {"https://web.corvanith.app//", "https://web.corvanith.app"},
      {"\xE2\x80\x83https://a.b\xC2\xA0", "https://a.b"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://a.b", std::nullopt},
      {"http://a.b/path", std::nullopt},
      {"http://a.b?q", std::nullopt},
      {"http://a.b#f", std::nullopt},
      {"http://u@a.b", std::nullopt},
      {"http://a b", std::nullopt},
      {"http://a_b", std::nullopt},
  };
  for (const auto& row : table) EXPECT_EQ(mux::normalize_origin(row.in), row.out) << row.in;
  EXPECT_TRUE(mux::is_true("TrUe"));
  // Case is ignored but spaces are not trimmed, and a missing value counts as false.
  EXPECT_FALSE(mux::is_true("true "));
  EXPECT_FALSE(mux::is_true(std::nullopt));
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux
