/*
 * Turns a router's raw HTTP answer into the action's result map or one UpnpError. The checks run
 * from the outside in: HTTP status, size, XML, SOAP Body, fault, then the response element.
 */
#include "net/upnp/soap_answer.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "net/upnp/xml.h"
#include "platform/utf8.h"

namespace hostdesk::net::upnp {
namespace {

namespace bhttp = boost::beast::http;

// Reads the whole text as a decimal number: "718" and "+718" give 718, while "718x", a lone "+"
// and a value past 32 bits give none.
std::optional<std::uint32_t> read_code(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string status_text(long status) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  // A status Beast has no phrase for is shown as the bare number.
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

UpnpResult<SoapResult> read_soap_answer(std::string_view action, long status, std::string_view raw_body,
                                        bool too_large) {
  // 500 goes on to the parser because SOAP 1.1 sends its faults with that status, and the fault
  // code is needed by the callers.
  if ((status < 200 || status > 299) && status != 500)
    return std::unexpected(UpnpError(fmt::format("{}: HTTP {}", action, status_text(status))));
  if (too_large)
    return std::unexpected(
        UpnpError(fmt::format("{} read failed: body larger than {} KiB", action, kMaxRouterBody / 1024)));
  const std::string body = platform::lossy_utf8(raw_body);
  auto doc = parse_xml(body);
  if (!doc) return std::unexpected(UpnpError(doc.error()));
  const pugi::xml_node root = (*doc)->document_element();
  pugi::xml_node soap_body = local_name(root) == "Body" ? root : find_descendant(root, "Body");
  if (!soap_body) return std::unexpected(UpnpError(fmt::format("{}: SOAP Body not found", action)));
  // Looked for before the response element, so a fault wins whatever the HTTP status was.
  if (const auto fault = find_descendant(soap_body, "Fault")) {
    SoapFault f;
    f.action = std::string(action);
    f.code = read_code(descendant_text(fault, "errorCode"));
    auto desc = descendant_text(fault, "errorDescription");
    // faultstring is the general SOAP text, often just "UPnPError", so it serves only as the
    // fallback.
    if (!desc) desc = descendant_text(fault, "faultstring");
    f.description = desc ? router_text(*desc) : std::string("unknown SOAP fault");
    return std::unexpected(UpnpError(std::move(f)));
  }
  const std::string wanted = fmt::format("{}Response", action);
  const auto answer = find_descendant(soap_body, wanted);
  if (!answer) return std::unexpected(UpnpError(fmt::format("{} not found in SOAP body", wanted)));
  return response_args(answer);
}

}  // namespace hostdesk::net::upnp
