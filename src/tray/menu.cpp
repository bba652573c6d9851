/*
 * Defines the tray menu and the rules that keep it in step with the status. initial_entries builds
 * the menu as it looks before any status is known; afterwards a JSON snapshot passes through
 * inputs_from_snapshot into plain inputs, display turns these into a view, and apply writes the
 * view to the tray. Only that last step touches the tray, the others compute from their arguments
 * alone. The item ids tie the stages together, and the click handler uses the same ones, so an id
 * has to change in all of these places at once.
 */
#include "tray/menu.h"

#include <fmt/format.h>

namespace hostdesk::tray {

namespace {

using platform::shell::MenuEntry;
using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, std::string label, bool enabled) {
  return MenuEntry{Kind::item, std::move(id), std::move(label), enabled, false, true};
}
MenuEntry check(std::string id, std::string label, bool checked) {
  return MenuEntry{Kind::check, std::move(id), std::move(label), true, checked, true};
}
MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, false, true}; }

// Follows the keys one object at a time and gives null as soon as a step is missing or is not an
// object. A JSON null at the end of the path still gives a valid pointer, so callers test the type
// themselves.
const nlohmann::json* at(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &doc;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Like the other readers, leaves `out` untouched when the value is missing or has the wrong type,
// so the defaults of TrayInputs stand.
void read(const nlohmann::json& doc, std::initializer_list<const char*> path, bool& out) {
  if (const auto* v = at(doc, path); v != nullptr && v->is_boolean()) out = v->get<bool>();
}
void read(const nlohmann::json& doc, std::initializer_list<const char*> path, std::string& out) {
  if (const auto* v = at(doc, path); v != nullptr && v->is_string()) out = v->get<std::string>();
}
void read(const nlohmann::json& doc, std::initializer_list<const char*> path,
          std::optional<std::string>& out) {
  if (const auto* v = at(doc, path); v != nullptr && v->is_string()) out = v->get<std::string>();
}
template <class N>
void read_number(const nlohmann::json& doc, std::initializer_list<const char*> path, N& out) {
  // Negative and fractional numbers are ignored, and so is a value too large for N. With a 16-bit
  // N, 65536 leaves `out` as it was, where a bare cast would wrap it to 0.
  if (const auto* v = at(doc, path); v != nullptr && v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<N>::max()) out = static_cast<N>(n);
  }
}

}  // namespace

// Items that depend on a running service start disabled and the service check marks hold
// placeholders, until the first view is applied.
std::vector<MenuEntry> initial_entries(bool browser_enabled, bool updates_managed) {
  std::vector<MenuEntry> e;
  e.push_back(item("status", "Starting\u2026", false));
  e.push_back(separator());
  e.push_back(item("open", "Open Control Panel", true));
  e.push_back(item("open-browser", "Open in Browser", browser_enabled));
  e.push_back(separator());
  e.push_back(check("syncplay", "Syncplay server", false));
  e.push_back(check("voice", "Voice chat (Syncplay port)", true));
  e.push_back(check("jellyfin", "Jellyfin server", false));
  e.push_back(check("plex", "Plex", false));
  e.push_back(separator());
  e.push_back(item("copy-syncplay", "Copy Syncplay address", false));
  e.push_back(item("open-jellyfin", "Open Jellyfin", false));
  e.push_back(item("open-plex", "Open Plex", false));
  e.push_back(separator());
  e.push_back(check("autostart", "Start with system", false));
  auto update = item("update", "Check for updates", !updates_managed);
  // With managed updates the entry is still in the list, but disabled and marked as not in the
  // menu, so its id stays known.
  update.in_menu = !updates_managed;
  e.push_back(std::move(update));
  e.push_back(item("quit", "Quit", true));
  return e;
}

TrayInputs inputs_from_snapshot(const nlohmann::json& s) {
  TrayInputs in;
  read(s, {"syncplay", "running"}, in.syncplay_running);
  read_number(s, {"syncplay", "users"}, in.syncplay_users);
  // Only the presence of an error matters to the tray, so any value other than null counts,
  // whatever its type.
  if (const auto* e = at(s, {"syncplay", "error"}); e != nullptr && !e->is_null()) in.syncplay_error = true;
  read(s, {"jellyfin", "phase"}, in.jellyfin_phase);
  read(s, {"plex", "phase"}, in.plex_phase);
  read(s, {"update", "phase"}, in.update_phase);
  read(s, {"update", "version"}, in.update_version);
  read(s, {"update", "supported"}, in.update_supported);
  read(s, {"addresses", "syncplayPublic"}, in.syncplay_public);
  read(s, {"addresses", "syncplayLan"}, in.syncplay_lan);
  read(s, {"addresses", "jellyfinLocal"}, in.jellyfin_local);
  read(s, {"addresses", "plexLocal"}, in.plex_local);
  read(s, {"settings", "browser", "enabled"}, in.browser_enabled);
  read(s, {"settings", "syncplay", "enabled"}, in.syncplay_enabled);
  read(s, {"settings", "syncplay", "voice"}, in.voice);
  read(s, {"settings", "syncplay", "vanillaMode"}, in.vanilla_mode);
  read_number(s, {"settings", "syncplay", "port"}, in.syncplay_port);
  read(s, {"settings", "jellyfin", "enabled"}, in.jellyfin_enabled);
  read(s, {"settings", "plex", "enabled"}, in.plex_enabled);
  return in;
}

std::string summary(const TrayInputs& in) {
  std::string syncplay;
  if (in.syncplay_running) {
    if (in.syncplay_users == 0) {
      syncplay = "Syncplay on";
    } else if (in.syncplay_users == 1) {
      syncplay = "Syncplay: 1 user";
    } else {
      syncplay = fmt::format("Syncplay: {} users", in.syncplay_users);
    }
  } else {
    syncplay = in.syncplay_error ? "Syncplay error" : "Syncplay off";
  }

  const auto& jp = in.jellyfin_phase;
  // The last branch takes every phase not listed, so a new phase reads as an error until it gets a
  // case here.
  std::string jellyfin = jp == "off"                                   ? "Jellyfin off"
                         : jp == "running"                             ? "Jellyfin on"
                         : jp == "starting"                            ? "Jellyfin starting"
                         : jp == "stopping"                            ? "Jellyfin stopping"
                         : (jp == "installing" || jp == "downloading") ? "Jellyfin installing"
                                                                       : "Jellyfin error";

  std::string out = syncplay + " \u00b7 " + jellyfin;
  const auto& pp = in.plex_phase;
  // Plex is left out altogether when off, unlike Jellyfin. A phase not listed below reads as not
  // running.
  if (pp != "off") {
    out += " \u00b7 ";
    out += pp == "running"        ? "Plex on"
           : pp == "unclaimed"    ? "Plex needs setup"
           : pp == "notInstalled" ? "Plex not installed"
                                  : "Plex not running";
  }
  return out;
}

// Each item gives id, label, enabled and checked, in that order. An empty field means "leave as it
// is", so items with a fixed label pass none, and only check items pass a check state.
TrayView display(const TrayInputs& in) {
  TrayView v;
  v.summary = summary(in);
  v.items.push_back({"status", v.summary, {}, {}});
  v.items.push_back({"open-browser", {}, in.browser_enabled, {}});
  v.items.push_back({"syncplay", {}, {}, in.syncplay_enabled});
  // Vanilla mode rules voice chat out: the item is then disabled and unchecked even when the voice
  // setting is on. The setting itself is not changed, so the mark returns once vanilla mode is
  // off.
  v.items.push_back({"voice", fmt::format("Voice chat (Syncplay port {})", in.syncplay_port),
                     !in.vanilla_mode, in.voice && !in.vanilla_mode});
  v.items.push_back({"jellyfin", {}, {}, in.jellyfin_enabled});
  v.items.push_back({"plex", {}, {}, in.plex_enabled});
  v.items.push_back({"copy-syncplay", {}, in.syncplay_running, {}});
  // Plex can also be opened while it still needs setup; Jellyfin only once it runs.
  v.items.push_back({"open-plex", {}, in.plex_phase == "running" || in.plex_phase == "unclaimed", {}});
  v.items.push_back({"open-jellyfin", {}, in.jellyfin_phase == "running", {}});

  const auto& up = in.update_phase;
  // The version is needed for the label, so "ready" without one is shown like an idle state by the
  // last branch. That branch sets the plain label again, which clears a progress text left by an
  // earlier view.
  if (up == "ready" && in.update_version) {
    v.items.push_back({"update", "Install update " + *in.update_version, true, {}});
  } else if (up == "installing") {
    v.items.push_back({"update", "Installing update\u2026", false, {}});
  } else if (up == "checking") {
    v.items.push_back({"update", "Checking for updates\u2026", false, {}});
  } else if (up == "downloading") {
    v.items.push_back({"update", "Downloading update\u2026", false, {}});
  } else {
    v.items.push_back({"update", "Check for updates", in.update_supported, {}});
  }
  v.tooltip = std::string(kProductName) + " \u2014 " + v.summary;
  return v;
}

void apply(const TrayView& view, platform::shell::Tray& tray) {
  for (const auto& item : view.items) {
    // Fields without a value are skipped, so the tray keeps what it had for them.
    if (item.label) tray.set_label(item.id, *item.label);
    if (item.enabled) tray.set_enabled(item.id, *item.enabled);
    if (item.checked) tray.set_checked(item.id, *item.checked);
  }
  tray.set_tooltip(view.tooltip);
}

// The public address wins over the LAN one; the result is empty when neither is known.
std::optional<std::string> syncplay_address(const TrayInputs& in) {
  if (in.syncplay_public) return in.syncplay_public;
  return in.syncplay_lan;
}

}  // namespace hostdesk::tray
