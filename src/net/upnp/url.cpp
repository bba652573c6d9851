/*
 * Resolves and compares router URLs through libcurl's URL parser, without any network traffic.
 * Both the join and the host look-up start from parse_absolute, and the host check runs the
 * look-up on both URLs and compares the results. Failures come back as text, with the router's own
 * strings passed through router_text first.
 */
#include "net/upnp/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "net/upnp/types.h"

namespace hostdesk::net::upnp {
namespace {

// Lets unique_ptr release the handle on every return path.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Owns a string that curl_url_get allocates. The pointer stays null when that call fails, and
// curl_free accepts null.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// Schemes libcurl does not know are refused.
constexpr unsigned kParseFlags = 0;

Result<UrlHandle> parse_absolute(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  // libcurl wants a null-terminated string, which a string_view does not promise.
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  return h;
}

}  // namespace

Result<std::string> join_control_url(std::string_view base, std::string_view control) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("bad controlURL {} (base {}): {}", router_text(control), router_text(base), why));
  };
  auto h = parse_absolute(base);
  if (!h) return bad(h.error());
  const std::string ref(control);
  // Setting a URL on a handle that holds one resolves it as a reference.
  if (const CURLUcode rc = curl_url_set(h->get(), CURLUPART_URL, ref.c_str(), kParseFlags); rc != CURLUE_OK)
    return bad(curl_url_strerror(rc));
  CurlText out;
  if (const CURLUcode rc = curl_url_get(h->get(), CURLUPART_URL, &out.p, 0); rc != CURLUE_OK)
    return bad(curl_url_strerror(rc));
  // Copied before `out` frees libcurl's buffer.
  return std::string(out.p);
}

Result<std::string> url_host(std::string_view url) {
  auto h = parse_absolute(url);
  if (!h) return fail(h.error());
  CurlText host;
  if (const CURLUcode rc = curl_url_get(h->get(), CURLUPART_HOST, &host.p, 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  std::string out(host.p);
  // libcurl returns an IPv6 host in brackets: "[2001:db8::1]" becomes "2001:db8::1".
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

Result<void> check_control_host(std::string_view location, std::string_view control_url) {
  auto loc = url_host(location);
  if (!loc) return fail(fmt::format("bad LOCATION {}: {}", router_text(location), loc.error()));
  auto ctl = url_host(control_url);
  if (!ctl) return fail(fmt::format("bad controlURL {}: {}", router_text(control_url), ctl.error()));
  // Plain string equality without a name look-up: a host name and its own numeric address count as
  // different.
  if (*loc != *ctl)
    return fail(fmt::format("controlURL host {} is not the description's host {}", router_text(*ctl),
                            router_text(*loc)));
  return {};
}

}  // namespace hostdesk::net::upnp
