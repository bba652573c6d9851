/*
 * Turns a router's description XML into one control URL and its service type. A single walk in
 * document order looks for a service that has both texts: a WANIPConnection ends the walk at once,
 * while the first WANPPPConnection is only remembered in case none follows. The pick is then
 * joined to a base URL and checked against the LOCATION's host.
 */
#include "net/upnp/description.h"

#include <optional>

#include "net/upnp/url.h"
#include "net/upnp/xml.h"
#include "platform/utf8.h"

namespace hostdesk::net::upnp {
namespace {

struct Found {
  std::string type;
  std::string control;
};

}  // namespace

Result<DescribedService> read_description(std::string_view body, std::string_view location) {
  const std::string text = platform::lossy_utf8(body);
  auto doc = parse_xml(text);
  if (!doc) return fail(doc.error());
  const pugi::xml_node root = (*doc)->document_element();
  std::string base(location);
  // URLBase is the document's own claim, so it serves only for joining. The host check at the end
  // still compares with `location`, so a relative control URL under a foreign URLBase is refused.
  if (auto url_base = child_text(root, "URLBase")) base = *url_base;

  std::optional<Found> chosen;
  std::optional<Found> ppp;
  // Iterative walk over every element below the root, in document order.
  for (pugi::xml_node cur = find_descendant(root, "service"); cur;) {
    if (cur.type() == pugi::node_element && local_name(cur) == "service") {
      auto type = child_text(cur, "serviceType");
      auto control = child_text(cur, "controlURL");
      if (type && control) {
        if (type->find(":service:WANIPConnection:") != std::string::npos) {
          chosen = Found{*type, *control};
          break;
        }
        if (!ppp && type->find(":service:WANPPPConnection:") != std::string::npos)
          ppp = Found{*type, *control};
      }
    }
    // Next element in document order.
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != root && !cur.next_sibling()) cur = cur.parent();
    // The climb stops at the root once the last branch is done, so the walk ends without entering
    // the root's siblings.
    if (!cur || cur == root) break;
    cur = cur.next_sibling();
  }
  if (!chosen) chosen = ppp;
  if (!chosen) return fail("no WANIPConnection/WANPPPConnection service in description");
  auto joined = join_control_url(base, chosen->control);
  if (!joined) return fail(joined.error());
  if (auto same = check_control_host(location, *joined); !same) return fail(same.error());
  return DescribedService{*joined, chosen->type};
}

}  // namespace hostdesk::net::upnp
