/*
 * Works the tray menu through gdbus, reading rows out of the printed reply with regular
 * expressions. Lookups and clicks fetch the layout anew, so a click uses the id the row has at
 * that moment.
 */
#include "support/dbus_menu.h"

#include <regex>

namespace hostdesk::test {

std::vector<MenuRow> tray_layout(const DesktopSession& s) {
  auto [code, out] = s.call_program(kTrayMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "int32 -1", "[]"});
  std::vector<MenuRow> rows;
  if (code != 0) return rows;
  // Matches rows without children: <(3, {'label': <'Quit'>}, @av [])> gives id 3 and the label
  // Quit.
  const std::regex item(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
    MenuRow r;
    r.id = std::stoi((*it)[1]);
    const std::string props = (*it)[2];
    std::smatch m;
    if (props.find("'type': <'separator'>") != std::string::npos) r.label = "-";
    if (std::regex_search(props, m, std::regex(R"('label': <'([^']*)'>)"))) r.label = m[1];
    if (std::regex_search(props, m, std::regex(R"('enabled': <(true|false)>)"))) r.enabled = m[1] == "true";
    if (std::regex_search(props, m, std::regex(R"('toggle-state': <(\d)>)"))) r.toggle = std::stoi(m[1]);
    rows.push_back(r);
  }
  return rows;
}

std::optional<MenuRow> tray_row(const DesktopSession& s, const std::string& label) {
  for (const auto& r : tray_layout(s)) {
    // With duplicate labels the first row wins.
    if (r.label == label) return r;
  }
  return std::nullopt;
}

bool tray_click(const DesktopSession& s, const std::string& label) {
  auto r = tray_row(s, label);
  if (!r) return false;
  // The arguments are the row id, the event name, a variant as event data and a timestamp.
  auto [code, out] = s.call_program(kTrayMenuPath, "com.canonical.dbusmenu.Event",
                                    {std::to_string(r->id), "clicked", "<0>", "0"});
  return code == 0;
}

}  // namespace hostdesk::test
