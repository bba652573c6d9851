/*
 * Parses router XML with pugixml and reads values out of the tree by local name. parse_xml yields
 * the document that owns the tree; the look-up functions then walk nodes of it, and text_of
 * decides for all of them what counts as an element's text. Nodes and names point into that
 * document, so it must outlive them. xml_escape serves the other direction, text going into XML.
 */
#include "net/upnp/xml.h"

#include <fmt/format.h>

#include "orchestrator/domain_names.h"

namespace hostdesk::net::upnp {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Only the first text or CDATA child counts. If it trims to nothing the result is absent, even
// when a later child holds text.
std::optional<std::string> text_of(const pugi::xml_node& element) {
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      std::string t = orchestrator::trim_unicode(child.value());
      if (t.empty()) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<XmlDocument> parse_xml(std::string_view text) {
  // Loops because marks and white space may alternate, such as a line feed, a mark and another
  // space. The byte offset in an error counts from the text left after this.
  while (true) {
    if (text.starts_with(kBom)) {
      text.remove_prefix(kBom.size());
    } else if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                                 text.front() == '\n')) {
      text.remove_prefix(1);
    } else {
      break;
    }
  }
  auto doc = std::make_unique<pugi::xml_document>();
  // parse_default: no DTD processing, only predefined entities and
  // character references are decoded.
  const pugi::xml_parse_result r =
      doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return fail(fmt::format("bad XML: {} at byte {}", r.description(), r.offset));
  return doc;
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view n = node.name();
  // "u:AddPortMapping" gives "AddPortMapping"; a name without a colon is returned whole.
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first element of that name decides: if it is empty the result is absent, and later ones are
// not tried.
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name) {
  for (auto child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && local_name(child) == name) return text_of(child);
  return std::nullopt;
}

pugi::xml_node find_descendant(const pugi::xml_node& element, std::string_view name) {
  // Iterative pre-order walk: a deeply nested answer cannot exhaust the stack.
  pugi::xml_node cur = element.first_child();
  // For a holding b and d, with c inside b, the walk from a visits b, c, d. A null or childless
  // `element` skips the loop and gives an empty node.
  while (cur) {
    if (cur.type() == pugi::node_element && local_name(cur) == name) return cur;
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    // At the end of a branch, climb to the nearest ancestor with a next sibling. Arriving back at
    // `element` ends the search before its own siblings could be entered.
    while (cur && !cur.next_sibling()) {
      cur = cur.parent();
      if (cur == element) return {};
    }
    if (cur) cur = cur.next_sibling();
  }
  return {};
}

std::optional<std::string> descendant_text(const pugi::xml_node& element, std::string_view name) {
  const auto found = find_descendant(element, name);
  if (!found) return std::nullopt;
  return text_of(found);
}

SoapResult response_args(const pugi::xml_node& element) {
  SoapResult out;
  // Comments and bare text between the elements are skipped; an empty element still gets an entry.
  for (auto child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element)
      out[std::string(local_name(child))] = text_of(child).value_or(std::string());
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands written here are not escaped again:
  // "a<b&c" becomes "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace hostdesk::net::upnp
