// The shared port spoken as HTTP/2 with prior knowledge: the same routes and
// guards as over HTTP/1.1, many at once on one connection.

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <future>

#include "mux_fixture.h"
#include "platform/http/h2_session.h"
#include "support/h2_client.h"
#include "syncplay/mux/mux_mal.h"

namespace hostdesk::syncplay::test_mux {
namespace {

using test::H2Client;

// Sends requests to a running server over HTTP/2 and checks status, body and headers of the
// answers. One test uses libcurl and compares the result with a raw HTTP/1.1 answer; the others
// use H2Client, where submit returns a stream id, run_until_done waits for the answers and reply
// looks one up by that id. The table test puts its rows on a single connection. The last two tests
// first complete a good request, then change the server's state and ask again on the same
// connection, so the order of their steps matters.
struct CurlReply {
  long status = 0;
  long version = 0;
  std::string body;
  std::string content_type;
};

// One GET through libcurl, speaking HTTP/2 without asking first.
CurlReply curl_h2_get(const std::string& url) {
  CurlReply out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // Milliseconds, passed as a long because curl_easy_setopt is variadic and reads the argument as
  // that type. A server that never answers fails the test after 10 seconds instead of hanging it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // The star matches every host, so a proxy set in the environment cannot get between the test and
  // the loopback server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  // The unary plus turns the captureless lambda into a plain function pointer, which a variadic
  // call needs. libcurl may call it several times per body, so it appends; returning a number
  // other than n would abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* user) {
        static_cast<std::string*>(user)->append(p, n);
        return n;
      });
  const CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &out.version);
  // The string belongs to the curl handle and stays null when the answer has no content type, so
  // it is checked and copied before the cleanup.
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type) out.content_type = type;
  curl_easy_cleanup(c);
  return out;
}

TEST_F(MuxServer, InfoOverHttp2IsTheHttp1Answer) {
  start();
  const auto h1 = test::raw_request(port(), "GET /corvanith/info HTTP/1.1\r\nHost: x\r\n\r\n");
  // Stops here on a failure, so that two equal error answers cannot pass as a match below.
  ASSERT_EQ(h1.status, 200u);
  const auto h2 = curl_h2_get(fmt::format("http://{}/corvanith/info", host()));
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, h1.body);
  EXPECT_EQ(h2.content_type, "application/json");
}

struct Row {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // "{host}" = the server's address
  unsigned status;
  // Unset skips the body check, while an empty string demands an empty body.
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> expect;  // "" = absent
};

// Header names are in lower case because HTTP/2 requires that on the wire. The private network
// value "TRUE" in the preflight row also shows that its case is ignored.
std::vector<Row> rows() {
  const std::pair<std::string, std::string> origin{"origin", kAllowedOrigin};
  return {
      {"Info", "GET", "/corvanith/info", {}, 200, std::nullopt, {{"access-control-allow-origin", ""}}},
      {"PostOnInfo", "POST", "/corvanith/info", {}, 405, "", {{"allow", "GET,HEAD"}}},
      {"WsNeedsHttp1", "GET", "/corvanith/ws", {}, 505, std::string(platform::http::kUpgradeNeedsHttp1), {}},
      {"WsTrailingSlashFallback", "GET", "/corvanith/ws/", {}, 404, "Not found", {{"content-type", ""}}},
      {"SameOrigin",
       "GET",
       "/corvanith/info",
       {{"origin", "http://{host}"}},
       200,
       std::nullopt,
       {{"access-control-allow-origin", ""}, {"vary", ""}}},
      {"NullOrigin",
       "GET",
       "/corvanith/info",
       {{"origin", "null"}},
       403,
       "This web page isn't allowed to use this server",
       {{"content-type", ""}}},
      {"AllowedOrigin",
       "GET",
       "/corvanith/info",
       {origin},
       200,
       std::nullopt,
       {{"access-control-allow-origin", kAllowedOrigin},
        {"vary", "Origin"},
        {"access-control-expose-headers", "Content-Range, Accept-Ranges, Content-Length, Content-Type"},
        {"cross-origin-resource-policy", "cross-origin"}}},
      {"CorsOnFallback",
       "PATCH",
       "/anything",
       {origin},
       404,
       "Not found",
       {{"access-control-allow-origin", kAllowedOrigin}}},
      {"Preflight",
       "OPTIONS",
       "/corvanith/mal/token",
       {origin,
        {"access-control-request-method", "POST"},
        {"access-control-request-private-network", "TRUE"}},
       204,
       "",
       {{"access-control-allow-origin", kAllowedOrigin},
        {"access-control-allow-methods", "GET, HEAD, PUT, POST, PATCH, DELETE, OPTIONS"},
        {"access-control-max-age", "600"},
        {"access-control-allow-private-network", "true"}}},
      {"MalTokenTooLarge",
       "POST",
       "/corvanith/mal/token",
       {origin, {"content-type", "application/x-www-form-urlencoded"}},
       413,
       std::string(mux::kMalTooLarge),
       {}},
  };
}

TEST_F(MuxServer, RoutesAndGuardsOverHttp2AllOnOneConnection) {
  start();
  const auto table = rows();
  H2Client c(port());
  // ids[i] is the stream of table[i]; the checks below rely on that pairing.
  std::vector<std::int32_t> ids;
  for (const auto& row : table) {
    auto headers = row.headers;
    for (auto& [k, v] : headers) {
      if (auto at = v.find("{host}"); at != std::string::npos) v.replace(at, 6, host());
    }
    std::optional<std::string> body;
    // The expected status picks the body: just the 413 row sends one, a single byte over the
    // limit.
    if (row.status == 413) body = std::string(mux::kMalTokenBodyLimit + 1, 'a');
    ids.push_back(c.submit(row.method, row.path, headers, body));
  }
  // All rows are submitted before this wait, so their streams can be open side by side.
  ASSERT_TRUE(c.run_until_done());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const auto& r = c.reply(ids[i]);
    EXPECT_EQ(r.status, row.status) << row.name;
    if (row.body) {
      EXPECT_EQ(r.body, *row.body) << row.name;
    }
    for (const auto& [name, value] : row.expect) {
      if (value.empty())
        EXPECT_FALSE(r.headers.has(name)) << row.name << ": " << name;
      else
        EXPECT_EQ(r.headers.get(name).value_or("<absent>"), value) << row.name << ": " << name;
    }
  }
}

TEST_F(MuxServer, VanillaModeAnswersAnOpenHttp2ConnectionAndEndsIt) {
  start();
  H2Client c(port());
  const auto before = c.submit("GET", "/corvanith/info");
  ASSERT_TRUE(c.run_until_done());
  ASSERT_EQ(c.reply(before).status, 200u);
  set_vanilla(true);
  // This origin would get 403 in normal mode, so the 404 shows that vanilla mode is decided before
  // the origin guard.
  const auto after = c.submit("GET", "/corvanith/info", {{"origin", "https://evil.test"}});
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(after).status, 404u);
  EXPECT_EQ(c.reply(after).body, "Not found");
  // HTTP/2 forbids the connection header; the end is announced with GOAWAY instead.
  EXPECT_FALSE(c.reply(after).headers.has("connection"));
  EXPECT_TRUE(c.wait_closed());
  ASSERT_TRUE(c.goaway_received());
  EXPECT_EQ(c.goaway()->second, platform::http::kH2NoError);
}

TEST_F(MuxServer, StoppedServerAnswersOpenHttp2Streams) {
  start();
  H2Client c(port());
  const auto first = c.submit("GET", "/corvanith/info");
  ASSERT_TRUE(c.run_until_done());
  ASSERT_EQ(c.reply(first).status, 200u);
  // A weak pointer, so that the test itself does not keep the room server alive.
  std::weak_ptr<RoomServer> gone = room();
  std::promise<void> stopped;
  // The handle is stopped and dropped on the server's own io context, and the promise tells this
  // thread when that is done.
  asio::post(io_, [&] {
    handle_.stop();
    handle_ = ServerHandle{};
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  // Stopping alone is not enough: until the last owner lets go, the next request could still meet
  // a living room server.
  ASSERT_TRUE(test::wait_for([&] { return gone.expired(); }));
  // The connection outlives its server; the stale router sends it away.
  const auto next = c.submit("GET", "/corvanith/info");
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(next).status, 404u);
  EXPECT_EQ(c.reply(next).body, "Not found");
  EXPECT_TRUE(c.wait_closed());
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux
