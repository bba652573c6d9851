#pragma once
// The browser panel's HTTP server on 127.0.0.1: the route table, the Host
// guard every request passes, the embedded page files and the artwork route.

#include <memory>
#include <string_view>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/runtime/runtime.h"
#include "web/hub.h"

namespace hostdesk::web {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

// The server task started by apply_enabled: binds, publishes the port, serves
// until the stop signal, lets the event streams of `streams` send what they
// still hold, then drains its connections. `running` counts the task in the
// hub's `servers` until it ends.
platform::Task<void> serve(PanelHandle handle, StopReceiver stop, Tally streams, Tally::Ticket running);

// The panel's routes with the Host guard around all of them.
platform::http::Router make_router(const PanelHandle& handle);

// Middleware: only "127.0.0.1:PORT" and "localhost:PORT" pass, else 403.
platform::Task<platform::http::Response> host_guard(platform::http::Request& req,
                                                    const platform::http::Next& next);

// Every unmatched GET: an embedded page file, the main page in place of a
// missing one, 404 only when the main page itself is missing.
platform::http::Response static_asset(std::string_view path);

platform::Task<platform::http::Response> jellyfin_image(const PanelHandle& handle,
                                                        const platform::http::Request& req);

}  // namespace hostdesk::web
