// The panel over real loopback sockets: the Host guard, the command
// endpoint's answers, page files, artwork, the port fallback, and what
// turning the panel off does to sessions, links and streams.

#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "logging/app_log.h"
#include "orchestrator/status.h"
#include "panel_fixture.h"
#include "platform/http/message.h"
#include "platform/ui_assets.h"
#include "support/body_flood.h"
#include "support/memory.h"
#include "web/events.h"

namespace web = hostdesk::web;
using hostdesk::test::raw_http;
using hostdesk::test::request_text;
using hostdesk::test::wait_for;
using namespace std::chrono_literals;

namespace {

class PanelServer : public hostdesk::test::PanelTest {
 protected:
  void SetUp() override {
    // The handlers are added here, before a case calls start_panel, so the first request already
    // finds them.
    PanelTest::SetUp();
    using hostdesk::commands::Args;
    using hostdesk::commands::Reply;
    (void)commands_.add("get_state", [](const Args&, Reply r) {
      // A default-made snapshot lets a later case build the same value itself and compare the
      // whole reply with it.
      r.resolve_json(hostdesk::orchestrator::StateSnapshot{}.json_text());
    });
    (void)commands_.add("get_logs", [](const Args&, Reply r) {
      // The members are deliberately not in key order: the reply expected further down starts with
      // "level" and ends with "time", so passing this text through untouched would fail the case.
      r.resolve_json(R"([{"seq":1,"time":2,"level":"info","target":"web","message":"m"}])");
    });
    (void)commands_.add("syncplay_device_approve", [](const Args&, Reply r) { r.resolve_null(); });
    (void)commands_.add("jellyfin_browse", [](const Args&, Reply r) { r.resolve_null(); });
    (void)commands_.add("set_duckdns_token", [](const Args& a, Reply r) {
      // The outer test asks whether the read worked, the inner one whether a token was given: {}
      // resolves to "no token" and {"token":"abc"} to "abc". No branch here rejects, so the 422
      // expected for {"token":true} does not come from this body's own answers.
      auto t = a.optional_text("token");
      r.resolve(t && *t ? nlohmann::json(**t) : nlohmann::json("no token"));
    });
    (void)commands_.add("clear_relay_cache", [](const Args&, Reply r) { r.reject("the relay is busy"); });
  }

  // The command goes into the path as it stands, without escaping. The headers argument is a block
  // in which each line brings its own CRLF, as the callers below build it.
  std::string invoke_request(std::uint16_t port, const std::string& command, const std::string& body,
                             const std::string& headers) {
    return request_text("POST", "/api/invoke/" + command, port, headers, body);
  }
};

// Sends every Host value to several kinds of route, to show that the guard acts whatever the path
// is.
TEST_F(PanelServer, HostGuardPassesOnlyTheTwoExactNames) {
  const auto port = start_panel();
  const auto p = std::to_string(port);
  // The session and X-CVHD are both valid, so a refusal can only be about the host. Without X-CVHD
  // a command would get 403 as well, and the case could not tell the two apart.
  const auto cookie = "Cookie: " + sign_in(port) + "\r\nX-CVHD: 1\r\n";
  struct Case {
    std::optional<std::string> host;  // none: no Host header
    bool passes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, true},
      {"localhost:" + p, true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"LOCALHOST:" + p, false},
      {"[::1]:" + p, false},
      {"127.0.0.1:" + std::to_string(port + 1), false},
      {"127.0.0.1:0" + p, false},
      {"evil.example:" + p, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The missing stylesheet still gives 200 to a good host, because the main page is served in
    // place of files that do not exist.
    for (const std::string path : {"/", "/assets/none.css", "/api/invoke/get_state", "/api/events"}) {
      SCOPED_TRACE(c.host.value_or("(none)") + " " + path);
      const bool post = path.starts_with("/api/invoke");
      std::string req = std::string(post ? "POST " : "GET ") + path + " HTTP/1.1\r\n";
      if (c.host) req += "Host: " + *c.host + "\r\n";
      req += "Connection: close\r\n" + cookie + (post ? "Content-Length: 0\r\n" : "") + "\r\n";
      // Refused hosts do go on to the stream route: their 403 ends at once, so there is nothing
      // endless to read.
      if (path == "/api/events" && c.passes) continue;  // an endless stream, covered elsewhere
      auto r = raw_http(port, req);
      if (c.passes) {
        EXPECT_EQ(r.status, 200);
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "");
      }
    }
  }
}

// One row for each way a command call can end, checked in the order session, X-CVHD, body syntax,
// command name and arguments.
TEST_F(PanelServer, CommandEndpointAnswers) {
  const auto port = start_panel();
  // Kept without X-CVHD so that single rows can leave that header out or spell it differently; the
  // variable below adds the usual form.
  const auto session = "Cookie: " + sign_in(port) + "\r\n";
  const std::string both = session + "X-CVHD: 1\r\n";
  // An empty answer on a 200 or 422 row means that the body is not compared. On a 401 or 403 row
  // the body has to be empty, which is checked separately.
  struct Case {
    std::string name;
    std::string command;
    std::string body;
    std::string headers;
    int status;
    std::string answer;  // exact body
  };
  const std::vector<Case> cases = {
      {"no session", "get_state", "{}", "X-CVHD: 1\r\n", 401, ""},
      {"stale session", "get_state", "{}", "Cookie: cvhd_session=00\r\nX-CVHD: 1\r\n", 401, ""},
      {"no x-cvhd", "get_state", "{}", session, 403, ""},
      {"x-cvhd in any case, any value", "get_logs", "", session + "x-cvhd: \r\n", 200,
       R"([{"level":"info","message":"m","seq":1,"target":"web","time":2}])"},
      {"spaces only", "get_state", "   ", both, 400,
       R"("syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal")"},
      {"unknown name", "Get_state", "{}", both, 422, R"("unknown command `Get_state`")"},
      {"window-only open_url", "open_url", R"({"url":"http://x"})", both, 422,
       R"("unknown command `open_url`")"},
      {"window-only open_in_browser", "open_in_browser", "", both, 422,
       R"("unknown command `open_in_browser`")"},
      {"array for a text argument", "syncplay_device_approve", "[]", both, 422,
       R"("invalid `fingerprint`: invalid type: null, expected a string")"},
      {"number for a text argument", "syncplay_device_approve", R"({"fingerprint":5})", both, 422,
       R"("invalid `fingerprint`: invalid type: integer `5`, expected a string")"},
      {"missing start", "jellyfin_browse", R"({"parentId":"p","limit":5})", both, 422,
       R"("invalid `start`: invalid type: null, expected u32")"},
      {"start out of range", "jellyfin_browse", R"({"parentId":"p","start":-1,"limit":5})", both, 422,
       R"("invalid `start`: invalid value: integer `-1`, expected u32")"},
      {"settings not an object", "update_settings", R"({"settings":3})", both, 422, ""},
      {"optional token missing", "set_duckdns_token", "{}", both, 200, R"("no token")"},
      {"optional token given", "set_duckdns_token", R"({"token":"abc"})", both, 200, R"("abc")"},
      {"token of the wrong kind", "set_duckdns_token", R"({"token":true})", both, 422,
       R"("invalid `token`: invalid type: boolean `true`, expected a string")"},
      {"body failure unchanged", "clear_relay_cache", "", both, 422, R"("the relay is busy")"},
      {"empty body", "get_state", "", both, 200, ""},
      {"empty object", "get_state", "{}", both, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw_http(port, invoke_request(port, c.command, c.body, c.headers));
    EXPECT_EQ(r.status, c.status);
    // Refusals made before the command is looked at carry neither body nor type. Everything after
    // that is JSON, error texts included, which arrive as quoted JSON strings.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), "");
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // These two kinds of row are matched by parts, so they must be sorted out before the exact
    // comparison. For the body of three spaces the reader runs out one place after the last of
    // them, hence column 4.
    if (c.name == "settings not an object") {
      EXPECT_TRUE(r.body.starts_with("\"invalid `settings`: ")) << r.body;
    } else if (c.status == 400) {
      // The reader's description names the place as well.
      EXPECT_TRUE(r.body.find("line 1, column 4") != std::string::npos) << r.body;
      EXPECT_TRUE(r.body.starts_with("\"")) << r.body;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

TEST_F(PanelServer, RepliesListEveryObjectsMembersInKeyOrder) {
  const auto port = start_panel();
  const auto headers = "Cookie: " + sign_in(port) + "\r\nX-CVHD: 1\r\n";
  auto r = raw_http(port, invoke_request(port, "get_state", "{}", headers));
  ASSERT_EQ(r.status, 200);
  // "addresses" has to be the first member, as the lowest key of the snapshot in sort order.
  EXPECT_TRUE(r.body.starts_with(R"({"addresses":{)")) << r.body.substr(0, 80);
  // The last "voice" object must have a comma directly before it: if the search with the comma
  // finds position 900, the one without it must find 901. A missing member fails too, since npos
  // is not npos - 1.
  EXPECT_EQ(r.body.rfind(",\"voice\":{"), r.body.rfind("\"voice\":{") - 1);
  auto value = nlohmann::json::parse(r.body);
  // The parsed value keeps its object members in sorted order and dump() writes no spaces, so
  // equal text proves the order at every depth without walking the tree.
  EXPECT_EQ(r.body, value.dump());  // every level sorted, compact
  EXPECT_EQ(value, hostdesk::orchestrator::StateSnapshot{}.to_value());
}

TEST_F(PanelServer, ToolkitAnswersForLargeBodiesAndWrongMethods) {
  const auto port = start_panel();
  const auto headers = "Cookie: " + sign_in(port) + "\r\nX-CVHD: 1\r\n";
  // One byte over 2 MiB, that is 2097153 bytes. Together with the body of 2097152 bytes below it
  // pins the limit from both sides: 413 here, 400 there.
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  auto large = raw_http(port, invoke_request(port, "get_state", big, headers));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, hostdesk::platform::http::kBodyTooLarge);
  // Exactly the limit is read (and then found not to be JSON).
  const std::string limit(2 * 1024 * 1024, ' ');
  EXPECT_EQ(raw_http(port, invoke_request(port, "get_state", limit, headers)).status, 400);

  // Pages take no POST and commands no GET. The second request carries a valid session and X-CVHD,
  // so its 405 is about the method alone.
  EXPECT_EQ(raw_http(port, request_text("POST", "/", port)).status, 405);
  EXPECT_EQ(raw_http(port, request_text("GET", "/api/invoke/get_state", port, headers)).status, 405);
}

// Two Host fields are a malformed request, whichever of them would pass.
TEST_F(PanelServer, HostGuardAnswers400ToTwoHostFields) {
  const auto port = start_panel();
  const auto good = "127.0.0.1:" + std::to_string(port);
  const auto cookie = "Cookie: " + sign_in(port) + "\r\nX-CVHD: 1\r\n";
  for (const std::string& second : {good, std::string("evil.example"), "localhost:" + good.substr(10)}) {
    for (const std::string path : {"/", "/api/invoke/get_state"}) {
      SCOPED_TRACE(second + " " + path);
      const bool post = path.starts_with("/api/invoke");
      // The good host comes first, so a server that looked only at the first field would let the
      // request through.
      std::string req = std::string(post ? "POST " : "GET ") + path + " HTTP/1.1\r\nHost: " + good +
                        "\r\nHost: " + second + "\r\nConnection: close\r\n" + cookie +
                        (post ? "Content-Length: 0\r\n" : "") + "\r\n";
      auto r = raw_http(port, req);
      // 400 and not the guard's 403: the request is refused as malformed before it matters whether
      // a name is accepted.
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "");
    }
  }
}

// Counts the error lines the log ring holds at this moment. The number means something only next
// to a second reading taken in the same case.
std::size_t error_lines() {
  std::size_t n = 0;
  for (const auto& e : hostdesk::logging::app_log().snapshot())
    n += e.level == hostdesk::log::Level::error ? 1 : 0;
  return n;
}

// Sends `head`, offers a body of `total` generated bytes and reads the answer
// (by its length: the server keeps the connection a while after a refusal).
hostdesk::test::RawResponse offer_body(std::uint16_t port, const std::string& head, std::uint64_t total,
                                       bool chunked, std::uint64_t& sent) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  // Limits each receive to 20 seconds. If the server falls silent, recv returns a negative value
  // and the loop below ends instead of hanging the run.
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::asio::write(s, boost::asio::buffer(head));
  // The answer may come while the body is still going out, so sending has to watch for it. The
  // count left in sent tells the caller how much was taken before the refusal.
  sent = hostdesk::test::send_body_until_answered(s.native_handle(), total, chunked, 20s);
  std::string raw;
  char buf[16384];
  while (true) {
    // The answer is complete once the blank line and the announced length are in. With the blank
    // line at offset 60 and a length of 25, that is 60 + 4 + 25 = 89 bytes.
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto parsed = hostdesk::test::parse_response(raw);
      const auto length = parsed.header("content-length");
      if (!length.empty() && raw.size() >= end + 4 + std::stoul(length)) return parsed;
    }
    const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero means that the server closed, a negative value an error or the timeout. Whatever has
    // arrived by then is parsed below, so a cut-off answer shows up in the caller's checks.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return hostdesk::test::parse_response(raw);
}

// A gibibyte offered to each GET route, with a length and chunked, is
// refused early; the process's peak memory stays where it was.
TEST_F(PanelServer, GibibyteToEachGetRouteIsRefusedWithFlatMemory) {
  if (!hostdesk::test::kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  const auto port = start_panel();
  const auto cookie = "Cookie: " + sign_in(port) + "\r\n";
  // The link and the session are made before memory is first measured, so their cost does not
  // count as growth. Both framings use this one link and expect 413, not the 303 of a followed
  // link.
  auto link = web::issue_link();
  ASSERT_TRUE(link.has_value());
  const std::vector<std::string> paths = {link->substr(link->find("/api/auth")), "/api/events",
                                          "/api/jellyfin-image/abc/Primary", "/", "/assets/none.css"};
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::size_t errors_before = error_lines();
  // A peak can only rise, so the difference between the two readings catches even a buffer that
  // was filled and freed again in between.
  const long before = hostdesk::test::peak_rss_kib();
  for (const auto& path : paths) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(path + (chunked ? " chunked" : " with a length"));
      const std::string head =
          "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + cookie +
          (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(kGiB) + "\r\n") +
          "\r\n";
      std::uint64_t sent = 0;
      auto r = offer_body(port, head, kGiB, chunked, sent);
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, hostdesk::platform::http::kBodyTooLarge);
      // The bound is 64 MiB, a sixteenth of what is offered. It cannot be near zero, because
      // socket buffers on both sides take in bytes that the server itself has not read.
      EXPECT_LT(sent, 64ull << 20) << "the server kept reading a body nothing reads";
    }
  }
  // A declared length no process could hold is refused the same way.
  std::uint64_t sent = 0;
  // Only three bytes are offered against a declared 1000000000000, so the refusal has to rest on
  // the declared length and not on counting what arrives.
  auto huge = offer_body(port,
                         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: 1000000000000\r\n\r\n",
                         3, false, sent);
  EXPECT_EQ(huge.status, 413);
  const long after = hostdesk::test::peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB offered to each GET route %ld KiB\n", before, after);
  // Both figures are in KiB, so the allowance is 32 MiB for all offers together. Holding even one
  // of the bodies in memory would go far beyond it.
  EXPECT_LT(after - before, 32 * 1024) << "memory grew with the bodies";
  EXPECT_EQ(error_lines(), errors_before) << "a refused body is no failure of the server";
}

TEST_F(PanelServer, PageFilesAndTheMainPageInPlaceOfMissingOnes) {
  const auto* index = hostdesk::ui_assets::find("/index.html");
  ASSERT_NE(index, nullptr) << "the build embeds the web interface";
  std::string css;
  // The stylesheet's name is taken from the embedded files and not written down here, so the case
  // holds when a build names it differently. With several, the last one is used.
  for (const auto& a : hostdesk::ui_assets::all()) {
    if (a.path.ends_with(".css")) css = std::string(a.path);
  }
  ASSERT_FALSE(css.empty());
  const auto port = start_panel();
  struct Case {
    std::string path;
    std::string type;
    bool main_page;
  };
  // Unknown paths get the main page, even below /api/. The query plays no part in finding a file:
  // the stylesheet with ?v=2 is still served as text/css. No request here has a session, so page
  // files are open before sign-in.
  for (const Case& c : {Case{"/", "text/html", true}, Case{"/index.html", "text/html", true},
                        Case{"/settings", "text/html", true}, Case{"/api/anything", "text/html", true},
                        Case{"/index", "text/html", true}, Case{"/?x=1", "text/html", true},
                        Case{css, "text/css", false}, Case{css + "?v=2", "text/css", false}}) {
    SCOPED_TRACE(c.path);
    auto r = raw_http(port, request_text("GET", c.path, port));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("content-security-policy"), web::kContentSecurityPolicy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    if (c.main_page) {
      EXPECT_EQ(r.body, index->body);
    }
  }
  // The page-file headers come in their fixed order.
  auto r = raw_http(port, request_text("GET", "/", port));
  // Searches the raw answer, because looking headers up by name says nothing about their order.
  // That they are present with the right values was checked in the loop above.
  const auto at = [&](const char* name) { return r.raw.find(name); };
  EXPECT_LT(at("Content-Type:"), at("Content-Security-Policy:"));
  EXPECT_LT(at("Content-Security-Policy:"), at("X-Content-Type-Options:"));
  EXPECT_LT(at("X-Content-Type-Options:"), at("Cache-Control:"));
}

TEST_F(PanelServer, ArtworkNeedsASessionAndAnswersMissingImages404) {
  bool fetched = false;
  // Stands in for the fetch from Jellyfin. The flag shows whether the panel got as far as
  // fetching, and the body repeats the id so that the case can see what the route made of the
  // path.
  handle_.jellyfin_image =
      [&](const std::string& id,
          const std::string& kind) -> hostdesk::platform::Task<hostdesk::Result<web::PanelImage>> {
    fetched = true;
    if (kind != "Primary") co_return hostdesk::fail(std::string("unknown kind"));
    co_return web::PanelImage{"image/png", "PNG:" + id};
  };
  const auto port = start_panel();
  EXPECT_EQ(raw_http(port, request_text("GET", "/api/jellyfin-image/abc/Primary", port)).status, 401);
  // The session is checked before the fetch: a request without one gets its 401 and Jellyfin is
  // not asked.
  EXPECT_FALSE(fetched);
  const auto headers = "Cookie: " + sign_in(port) + "\r\n";
  for (const std::string target :
       {"/api/jellyfin-image/abc/Banner", "/api/jellyfin-image/abc/Banner?tag=t1"}) {
    auto r = raw_http(port, request_text("GET", target, port, headers));
    // A failed fetch becomes a plain 404. Its text, "unknown kind" here, is not passed on to the
    // browser.
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "");
  }
  auto ok = raw_http(port, request_text("GET", "/api/jellyfin-image/a%20b/Primary?tag=9", port, headers));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNG:a b");
  EXPECT_EQ(ok.header("content-type"), "image/png");
  // Artwork may be kept for a day (86400 seconds), but only by the browser itself, since it was
  // given to a session. Page files, by contrast, are sent with no-cache.
  EXPECT_EQ(ok.header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(ok.header("x-content-type-options"), "nosniff");
}

TEST_F(PanelServer, HeldPreferredPortFallsBackToASystemPort) {
  // The holder lives until the end of the case, so the preferred port stays taken while the panel
  // starts and while the link is followed.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  // As the panel binds: a connection of an earlier run left in TIME_WAIT on
  // 8097 must not keep the holder out while the panel gets in.
  if (!ec) holder.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) holder.bind({boost::asio::ip::address_v4::loopback(), web::kPreferredPort}, ec);
  if (!ec) holder.listen(1, ec);
  // When another program on this machine holds 8097 already, it is held all the same.
  handle_.preferred_port = web::kPreferredPort;
  // Taken before the start, so that a busy-port line left by an earlier case in the same process
  // does not count as this one's warning.
  const auto before = hostdesk::logging::app_log().snapshot();
  const auto port = start_panel();
  EXPECT_NE(port, web::kPreferredPort);
  bool warned = false;
  for (const auto& e : hostdesk::logging::app_log().snapshot()) {
    if (!before.empty() && e.seq <= before.back().seq) continue;
    if (e.level == hostdesk::log::Level::warn &&
        e.message.starts_with("browser control panel port is busy; using a random port") &&
        e.message.find("8097") != std::string::npos && e.message.find("error") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  // The link must name the port the panel really got. One built from the preferred port would lead
  // the browser to the holder.
  auto link = web::issue_link();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->starts_with("http://127.0.0.1:" + std::to_string(port) + "/api/auth?token=")) << *link;
  EXPECT_EQ(raw_http(port, request_text("GET", link->substr(link->find("/api/auth")), port)).status, 303);
}

TEST_F(PanelServer, TurningOffForgetsSessionsAndLinks) {
  auto port = start_panel();
  const auto cookie = sign_in(port);
  // This link is left unfollowed: a used one might be refused for that reason alone, and the last
  // check would prove nothing about turning off.
  auto unused = web::issue_link();
  ASSERT_TRUE(unused);
  const auto token = unused->substr(unused->find("token=") + 6);
  stop_panel();
  EXPECT_EQ(web::hub().port.load(), 0);
  EXPECT_FALSE(web::issue_link());
  // The new run may get another port, so the requests below use the new value with the old cookie
  // and the old token.
  port = start_panel();
  const auto headers = "Cookie: " + cookie + "\r\nX-CVHD: 1\r\n";
  // X-CVHD is sent along, so the 401 can only mean that the session is gone.
  EXPECT_EQ(raw_http(port, invoke_request(port, "get_state", "{}", headers)).status, 401);
  EXPECT_EQ(raw_http(port, request_text("GET", "/api/events", port, "Cookie: " + cookie + "\r\n")).status,
            401);
  EXPECT_EQ(raw_http(port, request_text("GET", "/api/auth?token=" + token, port)).status, 403);
}

TEST_F(PanelServer, SwitchingOnTwiceStartsOneServerAndOffTwiceLogsOnce) {
  // Lines logged since `after` (the ring drops its oldest lines, so a count
  // of the whole ring would shift once it is full).
  const auto last_seq = [] {
    // An empty ring gives 0, and count_since takes lines with a greater number than the one given.
    const auto all = hostdesk::logging::app_log().snapshot();
    return all.empty() ? std::uint64_t{0} : all.back().seq;
  };
  const auto count_since = [](std::uint64_t after, std::string_view message) {
    int n = 0;
    for (const auto& e : hostdesk::logging::app_log().snapshot())
      n += e.seq > after && e.message.starts_with(message);
    return n;
  };
  const auto before = last_seq();
  const auto port = start_panel();
  // The panel is already on, so this call must change nothing: the port stays and no second server
  // joins the count.
  web::apply_enabled(handle_, true);
  EXPECT_EQ(web::hub().port.load(), port);
  EXPECT_EQ(web::hub().servers.count(), 1u);
  stop_panel();
  stop_panel();
  // The server task logs its start right after publishing the port.
  EXPECT_TRUE(wait_for([&] { return count_since(before, "browser control panel on 127.0.0.1") >= 1; }));
  EXPECT_EQ(count_since(before, "browser control panel on 127.0.0.1"), 1);
  EXPECT_EQ(count_since(before, "browser control panel turned off"), 1);
}

TEST_F(PanelServer, EventStreamIs503WhenThePanelWasTurnedOffInTheMeantime) {
  // A session that is still live while the stop signal is already gone: the
  // moment between the session check and the stream's subscription.
  ASSERT_FALSE(web::hub().stop.has_value());
  {
    // The block lets go of the mutex before web::events runs, because the session look-up there
    // concerns the same set. Holding the lock across the call could leave the case waiting for
    // itself.
    std::lock_guard lock(web::hub().sessions_mutex);
    web::hub().sessions.insert("feed");
  }
  // The handler is called directly, without a panel or a socket: a real stop would forget the
  // session too, and the gap between the two steps could not be hit reliably.
  hostdesk::platform::http::Request req;
  req.headers.add("Cookie", "cvhd_session=feed");
  auto r = web::events(req);
  // 503 and not 401: the session was accepted, and only the subscription found nothing to attach
  // to.
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "");
  // The hub outlives the case, so the made-up session is removed again; otherwise later cases in
  // this process would start with it.
  std::lock_guard lock(web::hub().sessions_mutex);
  web::hub().sessions.clear();
}

}  // namespace
