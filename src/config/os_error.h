#pragma once
// The texts the file helpers put into their error messages; they live with
// the other operating-system texts in platform/fs.

#include "platform/fs.h"

namespace hostdesk::config {

// "Permission denied (os error 13)".
using platform::fs::os_error_text;
// A path as a user reads it: bytes that are not valid UTF-8 become U+FFFD.
using platform::fs::display_path;

}  // namespace hostdesk::config
