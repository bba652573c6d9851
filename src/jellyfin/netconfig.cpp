/*
 * Brings Jellyfin's network configuration file in line with the given ports while keeping the
 * settings it does not manage. write_network_config reads the old file and passes it to render,
 * which walks the old elements in order, rewrites the managed ones, adds the local proxy to the
 * known proxies if it is absent and copies the rest from the source text. Without a usable old
 * text, render builds the file from the managed values alone. The result is written only if it
 * differs from the old bytes, and an unusable old file is moved aside before the write.
 */
#include "jellyfin/netconfig.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <pugixml.hpp>

#include "config/atomic_write.h"
#include "config/move_aside.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "secrets/unicode_space.h"

namespace hostdesk::jellyfin::netconfig {

namespace {

constexpr std::string_view kLogTarget = "jellyfin";
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
constexpr std::string_view kRootStart =
    R"(<NetworkConfiguration xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)";
constexpr std::string_view kRootEnd = "</NetworkConfiguration>";
constexpr std::string_view kRootName = "NetworkConfiguration";
constexpr std::string_view kKnownProxies = "KnownProxies";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A name's position is the index managed_value switches on, so reordering the list changes which
// value an element gets. A name added at the end would get "true" from the default case.
constexpr std::array<std::string_view, 10> kManaged = {
    "InternalHttpPort", "InternalHttpsPort", "PublicHttpPort",      "PublicHttpsPort",    "EnableHttps",
    "RequireHttps",     "CertificatePath",   "CertificatePassword", "EnableRemoteAccess", "AutoDiscovery"};

std::string managed_value(std::size_t index, std::uint16_t http, std::uint16_t https) {
  switch (index) {
    case 0:
    case 2:
      return std::to_string(http);
    case 1:
    case 3:
      return std::to_string(https);
    case 4:
    case 5:
      return "false";
    case 6:
    case 7:
      return "";
    default:
      return "true";
  }
}

std::string managed_line(std::size_t index, std::uint16_t http, std::uint16_t https) {
  const auto name = kManaged[index];
  return fmt::format("  <{}>{}</{}>", name, xml_escape(managed_value(index, http, https)), name);
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The end (one past the '>') of the element whose start tag begins at
// `start` in a well-formed text, or npos.
std::size_t element_end(std::string_view s, std::size_t start) {
  // depth counts the open elements: for an element A holding a self-closing B it rises to 1, stays
  // there over B and falls to 0 at A's end tag, where the end is returned. Comments, CDATA and
  // processing instructions are skipped whole, because tags inside them must not count.
  int depth = 0;
  std::size_t i = start;
  auto skip_to = [&](std::string_view closer, std::size_t from) {
    const auto at = s.find(closer, from);
    return at == std::string_view::npos ? std::string_view::npos : at + closer.size();
  };
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      i = skip_to("-->", i + 4);
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = skip_to("]]>", i + 9);
    } else if (s.compare(i, 2, "<?") == 0) {
      i = skip_to("?>", i + 2);
    } else if (s[i] == '<') {
      const bool closing = i + 1 < s.size() && s[i + 1] == '/';
      std::size_t j = i + 1;
      // Tracks quoted attribute values, since a ">" inside one does not end the tag.
      char quote = 0;
      for (; j < s.size(); ++j) {
        if (quote != 0) {
          if (s[j] == quote) quote = 0;
        } else if (s[j] == '"' || s[j] == '\'') {
          quote = s[j];
        } else if (s[j] == '>') {
          break;
        }
      }
      if (j >= s.size()) return std::string_view::npos;
      const bool self_closing = !closing && s[j - 1] == '/';
      if (closing)
        --depth;
      else if (!self_closing)
        ++depth;
      i = j + 1;
      if (depth == 0) return i;
    } else {
      ++i;
    }
    if (i == std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// The source text of a child element of the parsed document.
std::optional<std::string_view> source_of(std::string_view text, const pugi::xml_node& node) {
  // pugixml gives the offset of the element's name, one past its "<", or -1 when it has none; the
  // cast turns -1 into a huge number that the size test refuses. The offset fits only if text is
  // the same buffer that was parsed.
  const auto offset = static_cast<std::size_t>(node.offset_debug());
  if (offset == 0 || offset > text.size() || text[offset - 1] != '<') return std::nullopt;
  const auto end = element_end(text, offset - 1);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(offset - 1, end - (offset - 1));
}

// Takes the element's own leading text, then goes through its child elements in document order,
// whatever they are called. Text that is blank after trimming adds no entry.
void collect_entries(const pugi::xml_node& element, std::vector<std::string>& out) {
  const auto first = element.first_child();
  if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    const auto trimmed = secrets::trim_space(first.value());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  for (auto child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) collect_entries(child, out);
}

std::vector<std::string> entries_of(const pugi::xml_node& known) {
  std::vector<std::string> entries;
  collect_entries(known, entries);
  if (std::find(entries.begin(), entries.end(), kLocalProxy) == entries.end())
    entries.emplace_back(kLocalProxy);
  return entries;
}

bool parse(pugi::xml_document& doc, std::string_view text) {
  const auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  return res && local_name(doc.document_element().name()) == kRootName;
}

std::string_view without_bom(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass keeps the "&" of an entity just written from being escaped a second time.
  for (char c : text) {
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> read_existing(std::string_view known_proxies_xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(known_proxies_xml.data(), known_proxies_xml.size(), pugi::parse_default,
                       pugi::encoding_utf8))
    return {std::string(kLocalProxy)};
  return entries_of(doc.document_element());
}

std::string known_proxies_block(const std::vector<std::string>& entries) {
  // The block ends without a newline because render puts one between the lines it joins.
  std::string out = "  <KnownProxies>\n";
  for (const auto& e : entries) out += fmt::format("    <string>{}</string>\n", xml_escape(e));
  out += "  </KnownProxies>";
  return out;
}

Rendered render(const std::optional<std::string_view>& old_text, std::uint16_t http_port,
                std::uint16_t https_port) {
  Rendered out;
  std::vector<std::string> lines;
  std::array<bool, kManaged.size()> seen{};
  bool proxies_seen = false;
  pugi::xml_document doc;
  std::string_view text;
  // Absent, oversized or invalid UTF-8 text is not parsed; old_usable then stays false and the
  // output holds only the managed values and the local proxy.
  if (old_text && old_text->size() <= kMaxFileBytes && platform::is_valid_utf8(*old_text)) {
    text = without_bom(*old_text);
    out.old_usable = parse(doc, text);
  }
  if (out.old_usable) {
    for (auto child = doc.document_element().first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      const auto name = local_name(child.name());
      if (name == kKnownProxies) {
        lines.push_back(known_proxies_block(entries_of(child)));
        proxies_seen = true;
        continue;
      }
      const auto managed = std::find(kManaged.begin(), kManaged.end(), name);
      // A managed setting is rewritten where it stood, so the file keeps its order; those not seen
      // are appended after the loop.
      if (managed != kManaged.end()) {
        const auto index = static_cast<std::size_t>(managed - kManaged.begin());
        seen[index] = true;
        lines.push_back(managed_line(index, http_port, https_port));
        continue;
      }
      // Other settings come from the source text and not from the parsed tree, so their
      // attributes, nesting and inner comments stay as written.
      if (auto source = source_of(text, child)) lines.push_back(fmt::format("  {}", *source));
    }
  }
  for (std::size_t i = 0; i < kManaged.size(); ++i)
    if (!seen[i]) lines.push_back(managed_line(i, http_port, https_port));
  if (!proxies_seen) lines.push_back(known_proxies_block({std::string(kLocalProxy)}));
  out.text = fmt::format("{}\n{}\n{}\n{}\n", kDeclaration, kRootStart, fmt::join(lines, "\n"), kRootEnd);
  return out;
}

Result<void> write_network_config(const std::filesystem::path& config_dir, std::uint16_t http_port,
                                  std::uint16_t https_port, const platform::Clock& clock) {
  const auto path = config_dir / kFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  const bool exists = !ec && type != std::filesystem::file_type::not_found;
  std::optional<std::string> old;
  if (exists) {
    // A failed read leaves old empty, so render reports the file as not usable and it is moved
    // aside below like a malformed one.
    if (auto bytes = platform::fs::read_file(path)) old = std::move(*bytes);
  }
  std::optional<std::string_view> old_view;
  if (old) old_view = *old;
  auto rendered = render(old_view, http_port, https_port);
  // Compares the raw bytes: an up-to-date file is left untouched, while one starting with a byte
  // order mark is written anew.
  if (old && *old == rendered.text) return {};
  // An unusable file is kept aside; a folder in its place is not ours to
  // move, and the write below fails on it.
  if (exists && !rendered.old_usable && type != std::filesystem::file_type::directory)
    (void)config::move_aside(path, clock, kLogTarget);
  return config::write_atomic(path, rendered.text);
}

}  // namespace hostdesk::jellyfin::netconfig
