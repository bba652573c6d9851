/*
 * Plays a home router for UPnP tests: an HTTP side serves a device description and SOAP actions
 * over an in-memory table, and a UDP side answers SSDP searches. A client follows the LOCATION of
 * an SSDP reply to /rootDesc.xml, finds the control URL there and posts its actions to it, where a
 * queued scripted answer goes before the table's. The two classes share no state, so a test hands
 * location() to set_replies() itself. Requests run on the io threads while the test changes the
 * setup from its own thread, so the table, the scripts and the logs are used under mu_.
 */
#include "support/igd_stand_in.h"

#include <fmt/format.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "net/upnp/xml.h"

namespace hostdesk::test {

namespace http = platform::http;
namespace upnp = net::upnp;
using upnp::Protocol;

namespace {

// Leaves Envelope and Body open, so whatever is built on it must end with kEnvelopeTail.
constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr std::string_view kEnvelopeTail = "</s:Body></s:Envelope>\r\n";
// A hang lasts at most this long (far past any client time-out of a test).
constexpr auto kHangLimit = std::chrono::seconds(30);
// Answers sent back to back; longer lists are sent kReplyGap apart.
constexpr std::size_t kUnpacedReplies = 16;
constexpr auto kReplyGap = std::chrono::microseconds(500);

// The description goes in unescaped, so callers pass text without XML markup characters.
std::string fault_xml(std::uint32_t code, std::string_view description) {
  return fmt::format(
      "{}<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>{}",
      kEnvelopeHead, code, description, kEnvelopeTail);
}

http::Response xml_answer(unsigned status, std::string body) {
  http::Response r = http::bare(status, std::move(body));
  r.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
  return r;
}

// Exact, case-sensitive match. The SOAP path turns nullopt into fault 402, while configure() falls
// back to TCP.
std::optional<Protocol> protocol_of(std::string_view s) {
  if (s == "TCP") return Protocol::Tcp;
  if (s == "UDP") return Protocol::Udp;
  return std::nullopt;
}

}  // namespace

// The server is made in the body, after the other members exist, because its handlers capture this
// and may run on an io thread at once.
IgdStandIn::IgdStandIn(IoThreads& io, std::string address) : address_(std::move(address)) {
  server_ = std::make_unique<LoopbackHttpServer>(io, routes(), nullptr, http::ServerOptions{}, address_);
}

IgdStandIn::~IgdStandIn() { stop(); }

// The flag is set before the server's graceful stop so that handlers waiting in a scripted hang
// notice it and finish; otherwise the stop could meet a request that sleeps for up to kHangLimit.
void IgdStandIn::stop() {
  stopping_.store(true);
  if (server_) server_->stop();
}

std::string IgdStandIn::location() const { return server_->url("/rootDesc.xml"); }
std::string IgdStandIn::control_url() const { return server_->url("/ctl/IPConn"); }

void IgdStandIn::set_external_ip(std::string ip) {
  std::lock_guard lock(mu_);
  external_ip_ = std::move(ip);
}

// Overwrites what is there without the client check of AddPortMapping, so a test can plant an
// entry of another client.
void IgdStandIn::set_entry(Protocol p, std::uint16_t port, Entry e) {
  std::lock_guard lock(mu_);
  entries_[{p, port}] = std::move(e);
}

std::optional<IgdStandIn::Entry> IgdStandIn::entry(Protocol p, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({p, port});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t IgdStandIn::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void IgdStandIn::script(std::string action, Scripted answer) {
  std::lock_guard lock(mu_);
  scripts_[std::move(action)].push_back(std::move(answer));
}

IgdStandIn::Scripted IgdStandIn::fault(std::uint32_t code, std::string description) {
  return {500, fault_xml(code, description), false};
}

// Names kWanIp as the service whatever the request used, unlike the table's answers, which repeat
// the service from the SOAPAction header.
IgdStandIn::Scripted IgdStandIn::success(const std::string& action) {
  return {200,
          fmt::format("{}<u:{}Response xmlns:u=\"{}\"></u:{}Response>{}", kEnvelopeHead, action, kWanIp,
                      action, kEnvelopeTail),
          false};
}

void IgdStandIn::set_adds_disabled(bool disabled) {
  std::lock_guard lock(mu_);
  adds_disabled_ = disabled;
}

void IgdStandIn::set_description(std::optional<std::pair<unsigned, std::string>> answer) {
  std::lock_guard lock(mu_);
  description_ = std::move(answer);
}

// Nests the services under the gateway, WAN and WAN connection devices, in the order given. Types
// and URLs are inserted unescaped, and an empty list gives an empty serviceList.
std::string IgdStandIn::description(const std::vector<std::pair<std::string, std::string>>& services,
                                    const std::string& url_base) {
  std::string list;
  for (const auto& [type, url] : services)
    list += fmt::format(
        "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>"
        "<controlURL>{}</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
        "</service>",
        type, url);
  // Without a base the URLBase element is left out altogether, so a relative control URL such as
  // /ctl/IPConn resolves against the address of the description.
  const std::string base = url_base.empty() ? std::string() : fmt::format("<URLBase>{}</URLBase>", url_base);
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n<root "
      "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>1</minor></"
      "specVersion>{}<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
      "</deviceType><friendlyName>Stand-in router</friendlyName><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>{}</serviceList></device>"
      "</deviceList></device></deviceList></device></root>\r\n",
      base, list);
}

std::vector<IgdStandIn::SoapRequest> IgdStandIn::soap_log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t IgdStandIn::soap_calls() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Clears the SOAP log only; queued scripts and the count of description fetches stay.
void IgdStandIn::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Keys that are absent leave their setting alone. "entries" replaces the whole table, while
// "script" appends to the answers already queued. Members are assigned directly because mu_ is
// held here and is not recursive: calling set_external_ip() or script() would deadlock.
void IgdStandIn::configure(const nlohmann::json& config) {
  std::lock_guard lock(mu_);
  if (config.contains("external_ip")) external_ip_ = config["external_ip"].get<std::string>();
  if (config.contains("entries")) {
    entries_.clear();
    for (const auto& e : config["entries"]) {
      const auto p = protocol_of(e.value("protocol", "TCP")).value_or(Protocol::Tcp);
      entries_[{p, e["port"].get<std::uint16_t>()}] = {
          e["client"].get<std::string>(), e["internal_port"].get<std::uint16_t>(),
          e["description"].get<std::string>(), e.value("enabled", true)};
    }
  }
  if (config.contains("adds_disabled")) adds_disabled_ = config["adds_disabled"].get<bool>();
  if (config.contains("script"))
    for (const auto& s : config["script"])
      scripts_[s["action"].get<std::string>()].push_back(
          {s.value("status", 200u), s.value("body", std::string()), s.value("hang", false)});
  if (config.contains("description")) {
    // An explicit null brings the built description back, which differs from leaving the key out.
    if (config["description"].is_null()) {
      description_.reset();
    } else {
      description_ = std::pair(config["description"]["status"].get<unsigned>(),
                               config["description"]["body"].get<std::string>());
    }
  }
}

// Rows come in map order, by protocol and then port, and carry the field names that configure()
// reads under "entries". "enabled" appears only when false, matching the default of true there.
nlohmann::json IgdStandIn::entries_json() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, e] : entries_) {
    nlohmann::json one = {{"protocol", upnp::wire_name(key.first)},
                          {"port", key.second},
                          {"client", e.client},
                          {"internal_port", e.internal_port},
                          {"description", e.description}};
    if (!e.enabled) one["enabled"] = false;
    out.push_back(std::move(one));
  }
  return out;
}

nlohmann::json IgdStandIn::log_json() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : log_)
    out.push_back({{"action", r.action},
                   {"target", r.target},
                   {"soap_action", r.soap_action},
                   {"content_type", r.content_type},
                   {"body", r.body}});
  return out;
}

// Works in a fixed order: parse, log, scripted answer, table. mu_ is held from the logging to the
// return, so the log entry, the script taken and the table change of one request are a single step
// for other threads. A hang is only reported through `hang`; the caller waits, after the lock is
// gone.
http::Response IgdStandIn::answer_soap(const http::Request& req, bool& hang) {
  SoapRequest logged;
  logged.target = req.target;
  logged.body = req.body;
  logged.soap_action = std::string(req.headers.get("SOAPAction").value_or(""));
  logged.content_type = std::string(req.headers.get("Content-Type").value_or(""));
  std::string action;
  upnp::SoapResult args;
  // A body that does not parse leaves the action empty, and the request is still logged.
  if (auto doc = upnp::parse_xml(req.body)) {
    const auto body = upnp::find_descendant((*doc)->document_element(), "Body");
    if (body) {
      // The action is the first element inside Body; whitespace and comment nodes before it are
      // passed over.
      for (auto c = body.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) {
          action = std::string(upnp::local_name(c));
          args = upnp::response_args(c);
          break;
        }
    }
  }
  logged.action = action;
  std::lock_guard lock(mu_);
  log_.push_back(logged);
  // A script wins even for an action the table does not know, and leaves the table untouched. With
  // one 718 queued for AddPortMapping, the first call gets 718 and the second is answered from the
  // table. A used-up queue stays in the map, hence the check for empty.
  if (auto it = scripts_.find(action); it != scripts_.end() && !it->second.empty()) {
    Scripted s = std::move(it->second.front());
    it->second.pop_front();
    hang = s.hang;
    return xml_answer(s.status, std::move(s.body));
  }
  // Takes the service type out of the header: "urn:x:1#AddPortMapping" in quotes becomes urn:x:1.
  // Without a '#', find gives npos and the whole value is kept.
  const std::string svc = [&] {
    auto v = logged.soap_action;
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v.substr(0, v.find('#'));
  }();
  auto ok = [&](std::string inner) {
    return xml_answer(200, fmt::format("{}<u:{}Response xmlns:u=\"{}\">{}</u:{}Response>{}", kEnvelopeHead,
                                       action, svc, inner, action, kEnvelopeTail));
  };
  auto soap_fault = [](std::uint32_t code, std::string_view d) {
    return xml_answer(500, fault_xml(code, d));
  };
  // Answered before the protocol and port are read, since this action carries neither.
  if (action == "GetExternalIPAddress")
    return ok(fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", upnp::xml_escape(external_ip_)));
  const auto proto = protocol_of(args["NewProtocol"]);
  std::uint16_t port = 0;
  // stoul throws when the text does not start with a number, and that becomes fault 402.
  try {
    port = static_cast<std::uint16_t>(std::stoul(args["NewExternalPort"]));
  } catch (...) {
    return soap_fault(402, "Invalid Args");
  }
  if (!proto) return soap_fault(402, "Invalid Args");
  const Key key{*proto, port};
  if (action == "GetSpecificPortMappingEntry") {
    auto it = entries_.find(key);
    if (it == entries_.end()) return soap_fault(714, "NoSuchEntryInArray");
    return ok(fmt::format(
        "<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient><NewEnabled>{}</"
        "NewEnabled>"
        "<NewPortMappingDescription>{}</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>",
        it->second.internal_port, upnp::xml_escape(it->second.client), it->second.enabled ? 1 : 0,
        upnp::xml_escape(it->second.description)));
  }
  if (action == "AddPortMapping") {
    // The enabled flag is fixed when the entry is made; a later set_adds_disabled() does not
    // change entries already in the table.
    Entry e{args["NewInternalClient"], 0, args["NewPortMappingDescription"], !adds_disabled_};
    try {
      e.internal_port = static_cast<std::uint16_t>(std::stoul(args["NewInternalPort"]));
    } catch (...) {
      return soap_fault(402, "Invalid Args");
    }
    // Only the client decides a conflict. If client A holds TCP 8080, A may add it again with
    // another internal port and replaces the entry, while client B gets 718 and the entry stays as
    // it was.
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.client != e.client)
      return soap_fault(718, "ConflictInMappingEntry");
    entries_[key] = std::move(e);
    return ok("");
  }
  if (action == "DeletePortMapping") {
    if (entries_.erase(key) == 0) return soap_fault(714, "NoSuchEntryInArray");
    return ok("");
  }
  // Reached only with a valid protocol and port; an unknown action without them has already got
  // 402.
  return soap_fault(401, "Invalid Action");
}

http::Router IgdStandIn::routes() {
  http::Router r;
  r.get("/rootDesc.xml", [this](http::Request&) -> asio::awaitable<http::Response> {
    // Counts replaced descriptions too, whatever their status.
    description_fetches_.fetch_add(1);
    std::optional<std::pair<unsigned, std::string>> custom;
    {
      std::lock_guard lock(mu_);
      custom = description_;
    }
    if (custom) co_return xml_answer(custom->first, custom->second);
    co_return xml_answer(200, description({{std::string(kWanIp), "/ctl/IPConn"}}));
  });
  r.post("/ctl/IPConn", [this](http::Request& req) -> asio::awaitable<http::Response> {
    bool hang = false;
    http::Response res = answer_soap(req, hang);
    if (hang) {
      // Waits in 20 ms steps instead of one long sleep, so stop() is noticed soon. The wait
      // suspends the coroutine and leaves the io thread free for other requests. Afterwards the
      // scripted answer is still returned, with close set.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + kHangLimit;
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      res.close = true;
    }
    co_return res;
  });
  return r;
}

// ---- SSDP ----

SsdpStandIn::SsdpStandIn(IoThreads& io, const std::string& adapter) : socket_(io.context()) {
  namespace ip = boost::asio::ip;
  // reuse_address must come before bind to let port 1900 be shared with another socket that also
  // sets it. The group is joined before the first receive, and a failure in any of these calls
  // throws.
  socket_.open(ip::udp::v4());
  socket_.set_option(ip::udp::socket::reuse_address(true));
  socket_.bind({ip::address_v4::any(), 1900});
  socket_.set_option(
      ip::multicast::join_group(ip::make_address_v4("239.255.255.250"), ip::make_address_v4(adapter)));
  receive();
}

SsdpStandIn::~SsdpStandIn() {
  boost::system::error_code ec;
  socket_.close(ec);
  // The pending receive ends with operation_aborted on the io threads; wait
  // for nothing here: its handler touches only members guarded below.
  std::lock_guard lock(mu_);
}

void SsdpStandIn::set_replies(std::vector<std::string> replies, std::string location) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
  location_ = std::move(location);
}

std::vector<std::pair<std::string, std::string>> SsdpStandIn::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> SsdpStandIn::igd_replies() {
  const std::vector<std::string> targets = {
      "upnp:rootdevice", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:device:WANDevice:1", "urn:schemas-upnp-org:service:WANIPConnection:1"};
  std::vector<std::string> out;
  // fmt turns the doubled braces into a literal {LOCATION}, which receive() fills in later; {0}
  // puts the target into both ST and USN.
  for (const auto& st : targets)
    out.push_back(fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\nUSN: uuid:stand-in::{0}\r\nEXT:\r\n"
        "SERVER: Debian/12 UPnP/1.1 StandIn/1.0\r\nLOCATION: {{LOCATION}}\r\n\r\n",
        st));
  return out;
}

// Keeps one receive pending at a time. The handler starts the next one only after its replies are
// sent, because buf_ and sender_ are reused by each receive.
void SsdpStandIn::receive() {
  socket_.async_receive_from(
      boost::asio::buffer(buf_), sender_, [this](boost::system::error_code ec, std::size_t n) {
        // Ends the loop on an error, including the abort caused by closing the socket.
        if (ec) return;
        std::vector<std::string> replies;
        {
          // Replies are filled in on copies under the lock and sent after it is released, so
          // set_replies() and received() need not wait for a paced burst. The datagram is recorded
          // before the M-SEARCH check, so other traffic shows up in received() as well.
          std::lock_guard lock(mu_);
          received_.emplace_back(sender_.address().to_string(), std::string(buf_.data(), n));
          for (auto r : replies_) {
            for (auto pos = r.find("{LOCATION}"); pos != std::string::npos; pos = r.find("{LOCATION}"))
              r.replace(pos, 10, location_);
            replies.push_back(std::move(r));
          }
        }
        if (std::string_view(buf_.data(), n).starts_with("M-SEARCH"))
          for (const auto& r : replies) {
            // With an error code the send does not throw out of the handler; a failed reply is
            // skipped and the rest still go out.
            boost::system::error_code send_ec;
            socket_.send_to(boost::asio::buffer(r), sender_, 0, send_ec);
            // A long burst is paced so that the searcher's receive buffer
            // keeps every answer: a test counts them.
            if (replies.size() > kUnpacedReplies) std::this_thread::sleep_for(kReplyGap);
          }
        receive();
      });
}

}  // namespace hostdesk::test
