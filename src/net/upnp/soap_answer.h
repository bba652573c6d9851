#pragma once
// Reading a router's answer to one SOAP action.

#include <expected>
#include <string>
#include <string_view>

#include "net/upnp/types.h"

namespace hostdesk::net::upnp {

template <class T>
using UpnpResult = std::expected<T, UpnpError>;

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

// The result map of an answer to `action` (status, body, whether the body
// went past kMaxRouterBody), or the error: HTTP status, read, XML, fault or
// shape.
UpnpResult<SoapResult> read_soap_answer(std::string_view action, long status, std::string_view body,
                                        bool too_large);

}  // namespace hostdesk::net::upnp
