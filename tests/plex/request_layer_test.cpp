// The Plex request layer over real sockets: the identity headers in order,
// every failure text of both services with the service and status beside
// it, the reply bound and the time-out, the JSON and encoding rules, both
// gatekeepers in order and the rule that forgets a rejected link.
#include "plex/client.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "orchestrator/status.h"
#include "plex/account.h"
#include "secrets/secrets.h"
#include "support/scoped_env.h"
#include "plex/plex_fixture.h"

namespace hostdesk::plex {
namespace {

namespace http = platform::http;
namespace json = platform::json;
using test::StandInReply;

// The helpers build a client for one of the two services, make a request from that client and
// block in run() until the coroutine ends. Failures come back as a PlexError inside the result, so
// tests compare text, service and status directly.
class PlexRequestTest : public test::PlexFixture {
 protected:
  PlexClient local(std::optional<std::string> token = std::nullopt,
                   std::chrono::milliseconds timeout = kRequestTimeout) {
    return api::local_client(plex_.port(), "client-1", std::move(token), timeout);
  }
  PlexClient account(std::optional<std::string> token = std::nullopt,
                     std::chrono::milliseconds timeout = kRequestTimeout) {
    return tv::account_client(account_.endpoint(), "client-1", std::move(token), timeout);
  }
  // The label becomes the start of every error text, which is how the tests tell what was being
  // asked.
  PlexResult<http::ClientResponse> send_local(const PlexClient& c, std::string path, std::string label) {
    return run(api::send_local(c, api::request(c, "GET", std::move(path)), std::move(label)));
  }
  PlexResult<http::ClientResponse> send_tv(const PlexClient& c, std::string method, std::string path,
                                           std::string label) {
    return run(tv::send(c, api::request(c, std::move(method), std::move(path)), std::move(label)));
  }
};

// Keeps the order and any repeated names, and drops what the HTTP library adds by itself, such as
// Host, so the lists can be compared whole.
std::vector<std::pair<std::string, std::string>> plex_headers(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers.fields())
    if (name == "Accept" || name.starts_with("X-Plex-")) out.emplace_back(name, value);
  return out;
}

TEST_F(PlexRequestTest, IdentityHeadersGoInOrderWithTheTokenLastAndCallerHeadersAppended) {
  // Fixes the device name that the headers carry, so the expected list does not depend on the
  // machine running the test.
  test::ScopedEnv computer("COMPUTERNAME", "den-pc");
  ASSERT_TRUE(send_local(local("tok-1"), "/identity", "server info"));
  ASSERT_TRUE(send_local(local(), "/identity", "server info"));
  // The wire order of a repeated name, read off the socket (HTTP parsers
  // group fields of one name).
  boost::asio::io_context raw_io;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so the
  // client may connect before the thread reaches accept().
  boost::asio::ip::tcp::acceptor raw(raw_io, {boost::asio::ip::address_v4::loopback(), 0});
  std::string head;
  // The thread writes head and the test reads it only after join(), so no lock is needed.
  std::thread peer([&] {
    auto sock = raw.accept();
    boost::asio::read_until(sock, boost::asio::dynamic_buffer(head), "\r\n\r\n");
    // Content-Length: 0 tells the client that the reply is complete without waiting for the
    // connection to close.
    boost::asio::write(sock, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
  });
  const auto c = tv::account_client({"http://127.0.0.1:" + std::to_string(raw.local_endpoint().port()), {}},
                                    "client-1", "tok-approved");
  auto req = api::request(c, "GET", "/api/servers/m1");
  // The client has already put its own Accept in the request. This one is added after the token
  // rather than replacing it, so both go on the wire.
  req.header("Accept", "application/xml");
  auto sent = run(tv::send(c, std::move(req), "Plex libraries"));
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  peer.join();
  ASSERT_TRUE(sent) << sent.error().text;

  using H = std::vector<std::pair<std::string, std::string>>;
  const H identity = {{"Accept", "application/json"},
                      {"X-Plex-Product", "CorvanithHostdesk"},
                      {"X-Plex-Version", std::string(orchestrator::kAppVersion)},
                      {"X-Plex-Client-Identifier", "client-1"},
                      {"X-Plex-Device-Name", "den-pc"}};
  H with_token = identity;
  with_token.emplace_back("X-Plex-Token", "tok-1");
  H xml = identity;
  xml.emplace_back("X-Plex-Token", "tok-approved");
  xml.emplace_back("Accept", "application/xml");
  const auto logged = plex_.requests();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(plex_headers(logged[0].headers), with_token);
  EXPECT_EQ(plex_headers(logged[1].headers), identity);
  http::Headers wire;
  std::string_view rest(head);
  // Drops the request line, which is no header.
  rest.remove_prefix(rest.find("\r\n") + 2);
  // Each pass takes one line. At the blank line that ends the head, find returns 0 and the loop
  // stops.
  while (rest.find("\r\n") > 0) {
    const auto line = rest.substr(0, rest.find("\r\n"));
    const auto colon = line.find(':');
    // The + 2 skips the colon and the space after it: in "Accept: application/json" the colon is
    // at 6 and the value begins at 8.
    wire.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    rest.remove_prefix(line.size() + 2);
  }
  EXPECT_EQ(plex_headers(wire), xml);
  // The version is pinned as a literal, so raising kAppVersion means changing this line as well.
  EXPECT_EQ(orchestrator::kAppVersion, "2.1.3");
}

TEST_F(PlexRequestTest, LocalServerFailuresNameTheLabelAndCarryTheStatus) {
  struct Case {
    StandInReply reply;
    std::string text;
    std::optional<long> status;
  };
  // 401 and 403 have texts of their own; other statuses give the number and its standard reason.
  // The body of the 500 shows that a local server's message is not used, and 599 has no standard
  // reason to show.
  const std::vector<Case> cases = {
      {{.status = 401}, "libraries: not signed in to Plex (401)", 401},
      {{.status = 403}, "libraries: not allowed (403)", 403},
      {{.status = 500, .body = R"({"errors":[{"message":"ignored"}]})"}, "libraries: 500 Internal Server Error", 500},
      {{.status = 404}, "libraries: 404 Not Found", 404},
      {{.status = 599}, "libraries: 599 <unknown status code>", 599},
  };
  for (const auto& c : cases) {
    // Each case scripts a single reply just before the single request that uses it up.
    plex_.script().script("GET /library/sections", {c.reply});
    auto r = send_local(local("t"), "/library/sections", "libraries");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), (PlexError{c.text, Service::local, c.status}));
  }
}

TEST_F(PlexRequestTest, AccountServiceFailuresNameItsHostAndPreferTheErrorMessage) {
  struct Case {
    StandInReply reply;
    std::string text;
  };
  // A 401 keeps its fixed text even when the service sends a message. Otherwise the first error's
  // message wins if it is a string; an HTML body, an empty body or the number 7 as message falls
  // back to status and reason.
  const std::vector<Case> cases = {
      {{.status = 401, .body = R"({"errors":[{"message":"Invalid token"}]})"},
       "link code: not signed in to 127.0.0.1 (401)"},
      {{.status = 401}, "link code: not signed in to 127.0.0.1 (401)"},
      {{.status = 422, .body = R"({"errors":[{"code":1,"message":"Code is not valid"}]})"},
       "link code: Code is not valid"},
      {{.status = 422, .body = "<html>nope</html>"}, "link code: 422 Unprocessable Entity"},
      {{.status = 422, .body = R"({"errors":[{"message":7}]})"}, "link code: 422 Unprocessable Entity"},
      {{.status = 500}, "link code: 500 Internal Server Error"},
      // The service's message is cut to the peer-text length.
      {{.status = 422, .body = R"({"errors":[{"message":")" + std::string(3 << 20, 'm') + R"("}]})"},
       "link code: " + std::string(200, 'm')},
  };
  for (const auto& c : cases) {
    account_.script().script("POST /api/v2/pins", {c.reply});
    auto r = send_tv(account(), "POST", "/api/v2/pins", "link code");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), (PlexError{c.text, Service::account, static_cast<long>(c.reply.status)}));
  }
}

TEST_F(PlexRequestTest, NoAnswerIsTheNotReachableTextOfEachSide) {
  // Binds a free port, notes it and closes it again on return, so that a connection there finds no
  // listener.
  const std::uint16_t closed = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }();
  auto l = send_local(api::local_client(closed, "c", std::nullopt), "/identity", "server info");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text.starts_with("server info: Plex is not reachable (")) << l.error().text;
  EXPECT_TRUE(l.error().text.ends_with(")"));
  // No reply means no status, which separates this from a refusal that the server sent itself.
  EXPECT_EQ(l.error().status, std::nullopt);

  const auto c = tv::account_client({"https://127.0.0.1:" + std::to_string(closed) + "/", ca_file_.string()}, "c",
                                    std::nullopt);
  // The trailing slash of the endpoint is dropped, because request paths bring their own leading
  // slash.
  EXPECT_EQ(c.base_url, "https://127.0.0.1:" + std::to_string(closed));
  auto a = send_tv(c, "POST", "/api/v2/pins", "link code");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text.starts_with("link code: 127.0.0.1 is not reachable (")) << a.error().text;
  EXPECT_EQ(a.error().service, Service::account);

  // A header value with a line break is never sent.
  auto req = api::request(local(), "GET", "/identity");
  req.header("X-Extra", "a\r\nInjected: yes");
  auto bad = run(api::send_local(local(), std::move(req), "server info"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("server info: Plex is not reachable (")) << bad.error().text;
  EXPECT_TRUE(plex_.requests().empty());
}

TEST_F(PlexRequestTest, AHangingServiceFailsAtTheRequestTimeOut) {
  plex_.script().script("GET /identity", {{.hang = true}});
  account_.script().script("POST /api/v2/pins", {{.hang = true}});
  // 300 milliseconds take the place of the default time-out, so the test need not sit through the
  // full one.
  auto l = send_local(local(std::nullopt, std::chrono::milliseconds(300)), "/identity", "server info");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text.starts_with("server info: Plex is not reachable (")) << l.error().text;
  auto a = send_tv(account(std::nullopt, std::chrono::milliseconds(300)), "POST", "/api/v2/pins", "link code");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text.starts_with("link code: 127.0.0.1 is not reachable (")) << a.error().text;
}

TEST_F(PlexRequestTest, RepliesOverFourMebibytesFailAsTransportFailures) {
  // One byte over the bound. Although the status is 200, the reply counts as no answer and gets
  // the not-reachable text.
  const std::string big(kMaxReplyBytes + 1, 'x');
  plex_.script().script("GET /identity", {{.status = 200, .body = big}});
  auto l = send_local(local(), "/identity", "server info");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text.starts_with("server info: Plex is not reachable (")) << l.error().text;
  account_.script().script("GET /api/v2/user", {{.status = 200, .body = big}});
  auto a = send_tv(account(), "GET", "/api/v2/user", "Plex account");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text.starts_with("Plex account: 127.0.0.1 is not reachable (")) << a.error().text;
  // Exactly at the bound still arrives.
  plex_.script().script("GET /identity", {{.status = 200, .body = std::string(kMaxReplyBytes, 'x')}});
  // The body is not JSON, but send_local does not decode it, so only its size matters here.
  EXPECT_TRUE(send_local(local(), "/identity", "server info"));
}

TEST_F(PlexRequestTest, JsonBodiesAreStrictButInvalidUtf8IsReplaced) {
  // 65 nested arrays, each properly closed: the text is well-formed JSON and is refused for its
  // depth alone.
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "[";
  for (int i = 0; i < 65; ++i) deep += "]";
  for (const std::string& body : {std::string("not json"), deep}) {
    plex_.script().script("GET /identity", {{.status = 200, .body = body}});
    auto r = run(api::get_json(local(), api::request(local(), "GET", "/identity"), "server info"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("server info: error decoding response body")) << r.error().text;
  }
  plex_.script().script("GET /identity", {{.status = 200, .body = "{\"a\":\"b\xff\"}"}});
  auto r = run(api::get_json(local(), api::request(local(), "GET", "/identity"), "server info"));
  ASSERT_TRUE(r) << r.error().text;
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF
  // BD, and the rest of the text is kept.
  EXPECT_EQ(api::json_text_field(*r, "a"), "b\xEF\xBF\xBD");

  account_.script().script("GET /api/v2/user", {{.status = 200, .body = "["}});
  // The account side decodes under the same rule, with its own label in front.
  auto a = run(tv::send_json(account(), api::request(account(), "GET", "/api/v2/user"), "Plex account"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text.starts_with("Plex account: error decoding")) << a.error().text;

  // The decoder quotes what it read: an unended text of 3 MiB is cut too.
  plex_.script().script("GET /identity", {{.status = 200, .body = "[\"" + std::string(3 << 20, 'q')}});
  auto quoted = run(api::get_json(local(), api::request(local(), "GET", "/identity"), "server info"));
  ASSERT_FALSE(quoted);
  // The bound is the fixed prefix plus 200 characters for the decoder's own words, so a large
  // broken reply cannot swell the error text.
  EXPECT_LE(quoted.error().text.size(),
            std::string("server info: error decoding response body: ").size() + 200);
}

TEST(PlexValueRules, TextFieldsAndPercentEncoding) {
  const auto doc = json::Json::parse(
      R"({"s":"x","n":12,"f":1.5,"neg":-3,"z":null,"b":true,"a":[1],"o":{"k":1}})");
  // Strings are taken as they are and numbers as they would be written. Null, booleans, arrays,
  // objects and missing keys all give an empty text, so a caller cannot tell them from an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"s", "x"}, {"n", "12"}, {"f", "1.5"}, {"neg", "-3"}, {"z", ""},
      {"b", ""},  {"a", ""},   {"o", ""},    {"missing", ""}};
  for (const auto& [key, text] : fields) {
    EXPECT_EQ(api::json_text_field(doc, key), text) << key;
    // The helpers of both services must agree on every field.
    EXPECT_EQ(tv::json_string(doc, key), text) << key;
  }
  // The key "0" is not taken as an array index; a document that is not an object has no fields.
  EXPECT_EQ(api::json_text_field(json::Json::array({1}), "0"), "");
  EXPECT_EQ(api::json_text_field(json::Json("s"), "s"), "");

  // Letters, digits and - . _ ~ stay as they are. Everything else is encoded byte by byte in
  // upper-case hex, so the two bytes of é give %C3%A9. A percent sign is encoded too, which means
  // that encoding a text twice changes it again.
  const std::vector<std::pair<std::string, std::string>> encoded = {
      {" ", "%20"}, {"a/b", "a%2Fb"}, {"\xC3\xA9", "%C3%A9"}, {"Season_1.-~", "Season_1.-~"},
      {"12", "12"}, {"%+?&#", "%25%2B%3F%26%23"}, {"", ""}};
  for (const auto& [in, out] : encoded) EXPECT_EQ(api::percent_encode(in), out) << in;

  // One path segment each, or none: a dot segment would move the path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> segments = {
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"...", "..."},
      {"a/../b", "a%2F..%2Fb"},
      {"%2E%2E", "%252E%252E"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::nullopt}};
  for (const auto& [in, out] : segments) {
    EXPECT_EQ(api::path_segment(in), out) << in;
    // usable_id must say yes exactly where path_segment gives a segment.
    EXPECT_EQ(api::usable_id(in), out.has_value()) << in;
  }
  // Peer texts keep 200 characters, never half of one.
  const std::string e_acute = "\xC3\xA9";
  std::string many;
  for (int i = 0; i < 300; ++i) many += e_acute;
  const auto long_doc = json::Json{{"t", many}, {"short", "x"}};
  // 300 characters of two bytes each make 600 bytes. The cut counts characters, so 200 of them
  // remain, which is 400 bytes; a cut at 200 bytes would keep only 100.
  EXPECT_EQ(api::json_peer_text(long_doc, "t"), many.substr(0, 400));
  EXPECT_EQ(api::json_peer_text(long_doc, "short"), "x");
  EXPECT_EQ(host_of("https://plex.tv"), "plex.tv");
  EXPECT_EQ(host_of("https://127.0.0.1:4443/x"), "127.0.0.1");
  // The brackets around an IPv6 address go, and the colons inside them are not taken for the start
  // of a port.
  EXPECT_EQ(host_of("https://[::1]:4443"), "::1");
}

class PlexGateTest : public PlexRequestTest {};

// Several conditions are wrong at once in most steps, and the text that comes back shows which
// check runs first. The steps then put them right until a client is returned.
TEST_F(PlexGateTest, TheLocalGatekeeperChecksInOrder) {
  make_app();
  auto refusal = [&] {
    auto c = local_admin_client(*app_);
    return c ? std::string("client") : c.error().text;
  };
  // Reads the status, changes the phase and sets it back, so the other fields stay as they were.
  auto set_phase = [&](std::string phase) {
    auto st = app_->plex()->status.get();
    st.phase = std::move(phase);
    app_->plex()->status.set(st);
  };
  // Phase and token are in order while the ownership would be refused, yet the switched-off
  // setting is what gets reported.
  set_phase("running");
  app_->set_plex_token("t");
  app_->set_plex_ownership(orchestrator::PlexOwnership{"m", false});
  EXPECT_EQ(refusal(), "Plex is switched off here");
  ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) {
    s.plex.enabled = true;
    s.plex.port = plex_.port();
  }));
  // With the setting on, the ownership is the one thing left to refuse.
  EXPECT_EQ(refusal(), "This Plex server belongs to another 127.0.0.1 account");
  app_->set_plex_token(std::nullopt);
  EXPECT_EQ(refusal(), "Link your Plex account first");
  // The token is still missing here, so these texts show that the phase is checked before the
  // token. A phase of off with the setting on reads as not running.
  for (const auto& [phase, text] : std::vector<std::pair<std::string, std::string>>{
           {"unclaimed", "Finish Plex's own setup first"},
           {"notRunning", "Plex Media Server is not running"},
           {"notInstalled", "Plex Media Server is not running"},
           {"off", "Plex Media Server is not running"}}) {
    set_phase(phase);
    EXPECT_EQ(refusal(), text) << phase;
  }
  set_phase("running");
  app_->set_plex_token("t");
  // Ownership that is not known yet does not refuse; only a known false does.
  app_->set_plex_ownership(std::nullopt);
  auto c = local_admin_client(*app_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url, "http://127.0.0.1:" + std::to_string(plex_.port()));
  EXPECT_EQ(c->token, "t");
  EXPECT_EQ(c->client_id, app_->settings().plex.client_id);
  // The true flag is enough: the status never received this machine id, and the client is still
  // given.
  app_->set_plex_ownership(orchestrator::PlexOwnership{"other-machine", true});
  EXPECT_TRUE(local_admin_client(*app_));

  app_->set_plex_token(std::nullopt);
  // The account client asks for a token alone. From here on this variable hides the namespace of
  // the same name within the test.
  auto tv = linked_tv_client(*app_);
  ASSERT_FALSE(tv);
  EXPECT_EQ(tv.error().text, "Link your Plex account first");
  app_->set_plex_token("t2");
  tv = linked_tv_client(*app_);
  ASSERT_TRUE(tv);
  // The address is the one app_options() put in the endpoint table, so no real service is
  // contacted.
  EXPECT_EQ(tv->base_url, account_.base());
  EXPECT_EQ(tv->token, "t2");
}

TEST_F(PlexGateTest, OnlyTheAccountServicesRejectionForgetsTheLink) {
  make_linked_app();
  const auto secrets_file = app_->config_dir() / secrets::kSecretsFileName;
  // Sets up every place the link is kept: the secrets file, the token in memory, the ownership and
  // the account name. The test calls it again later because forgetting clears all four.
  auto link = [&] {
    ASSERT_TRUE(secrets::store(secrets_file, secrets::kPlexToken, "tok-approved"));
    app_->set_plex_token("tok-approved");
    app_->set_plex_ownership(orchestrator::PlexOwnership{"machine-1", true});
    ASSERT_TRUE(save_account_user(*app_, "alice"));
  };
  link();
  // A local 401, and a transport failure naming a port with 401 in it, pass through.
  const std::vector<PlexError> kept = {
      {"libraries: not signed in to Plex (401)", Service::local, 401},
      {"libraries: Plex is not reachable (Failed to connect to 127.0.0.1 port 40140 (401))", Service::local,
       std::nullopt},
      {"link code: 404 Not Found", Service::account, 404},
  };
  // Errors that do not end the link must come back unchanged, in text, service and status.
  for (const auto& e : kept) EXPECT_EQ(forget_link_on_unauthorized(*app_, e), e);
  EXPECT_EQ(app_->plex_token(), "tok-approved");
  EXPECT_EQ(app_->settings().plex.account_user, "alice");

  // changes_ is raised by the App's change hook. The test asks only for more than before, since
  // the number of notifications is not part of the rule.
  const int before = changes_;
  const auto gone =
      forget_link_on_unauthorized(*app_, PlexError{"Plex servers: not signed in to 127.0.0.1 (401)", Service::account, 401});
  EXPECT_EQ(gone.text, "Your Plex sign-in expired. Link your Plex account again.");
  EXPECT_EQ(app_->plex_token(), std::nullopt);
  EXPECT_EQ(app_->plex_ownership(), std::nullopt);
  EXPECT_EQ(app_->settings().plex.account_user, std::nullopt);
  // The stored copy must go as well, or the rejected token could be loaded again later.
  EXPECT_EQ(secrets::load(secrets_file, secrets::kPlexToken), std::nullopt);
  EXPECT_GT(changes_, before);

  // Over a real request: the account service rejects the token.
  link();
  // This form takes a whole result instead of an error. The client carries "stale" while the App
  // holds another token: the App's link is forgotten because of the service's 401, without
  // comparing the two.
  auto r = forget_link_on_unauthorized(*app_, send_tv(account("stale"), "GET", "/api/v2/resources", "Plex servers"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Your Plex sign-in expired. Link your Plex account again.");
  EXPECT_EQ(app_->plex_token(), std::nullopt);
}

}  // namespace
}  // namespace hostdesk::plex
