#pragma once
// XML helpers of the UPnP client. Names are compared as local names:
// namespace prefixes and URIs are ignored. The text of an element is its
// first text child, trimmed of Unicode white space. No DTD is processed and
// no entity is expanded beyond the five predefined ones and character
// references.

#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "net/upnp/types.h"
#include "platform/result.h"

namespace hostdesk::net::upnp {

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// Leading byte-order marks and white space dropped, then parsed; a failure
// reads "bad XML: {parser message}".
Result<XmlDocument> parse_xml(std::string_view text);

// The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);

// The trimmed text of the first child element named `name`; absent when
// there is none or it holds no text.
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name);

// The first element named `name` in the element's subtree (itself excluded),
// in document order; an empty node when there is none.
pugi::xml_node find_descendant(const pugi::xml_node& element, std::string_view name);

// The trimmed text of find_descendant; absent like child_text.
std::optional<std::string> descendant_text(const pugi::xml_node& element, std::string_view name);

// Every child element's local name mapped to its trimmed text ("" when it
// has none); a later child of the same name wins.
SoapResult response_args(const pugi::xml_node& element);

// & < > " ' escaped, the ampersand first.
std::string xml_escape(std::string_view text);

}  // namespace hostdesk::net::upnp
