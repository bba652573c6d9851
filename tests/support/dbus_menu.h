#pragma once
// The program's tray menu as the desktop reads it (com.canonical.dbusmenu
// on the session bus of a DesktopSession), and clicks sent the same way.

#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.h"

namespace hostdesk::test {

inline constexpr const char* kTrayMenuPath = "/org/ayatana/NotificationItem/main/Menu";

struct MenuRow {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
  int toggle = -1;  // -1: not a check item
};

// The rows of the exported menu; empty while it is not exported.
std::vector<MenuRow> tray_layout(const DesktopSession& s);
std::optional<MenuRow> tray_row(const DesktopSession& s, const std::string& label);
// Sends a click on the row with this label; false when there is none.
bool tray_click(const DesktopSession& s, const std::string& label);

}  // namespace hostdesk::test
