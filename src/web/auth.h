#pragma once
// Sign-in links and sessions of the browser panel. A link is a one-time
// token that the tray (or `open_in_browser`) opens in the browser; the panel
// trades it, once and within kLinkLifetime, for a session id set as the
// "cvhd_session" cookie. Both live only in the hub.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/result.h"

namespace hostdesk::web {

inline constexpr std::chrono::seconds kLinkLifetime{120};
inline constexpr std::string_view kSessionCookie = "cvhd_session";
inline constexpr std::string_view kBrowserOff = "Browser access is turned off. Turn it on in the Dashboard.";
inline constexpr std::string_view kExpiredPage =
    "<!doctype html><meta charset=utf-8><title>CorvanithHostdesk</title><body "
    "style=\"font-family:system-ui;background:#0E1116;color:#E6E9EF;padding:3em\"><h2>This link has "
    "expired</h2><p>Open the control panel in your browser again from the CorvanithHostdesk tray icon "
    "(Open in Browser).</p>";

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string random_token();

// Issues a one-time link; returns its sign-in address
// "http://127.0.0.1:PORT/api/auth?token=..." or kBrowserOff while the panel
// does not listen.
Result<std::string> issue_link();

// GET /api/auth?token=...
platform::http::Response auth(const platform::http::Request& req);

// 303 to "/" with the cookie when given.
platform::http::Response redirect_home(std::optional<std::string> cookie);

bool has_session(const platform::http::Headers& headers);
// One "Cookie" header value; the caller holds the sessions lock.
bool cookie_has_session(std::string_view header_value);

// True when every byte is printable ASCII or a tab.
bool is_visible_header_text(std::string_view value);

}  // namespace hostdesk::web
