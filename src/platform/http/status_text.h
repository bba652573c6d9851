#pragma once
// The numeric code and canonical reason phrase of an HTTP status, as failure
// texts quote it: "404 Not Found"; a code without a canonical phrase gives
// "599 <unknown status code>".

#include <string>
#include <string_view>

namespace hostdesk::platform::http {

// The canonical phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "{code} {phrase}".
std::string status_text(long status);

}  // namespace hostdesk::platform::http
