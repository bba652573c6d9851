#pragma once
// The tray menu: its entries at start and the display rules that turn one
// status snapshot into the items' texts, check marks and enabled states.
// Pure logic; platform::shell::Tray carries the result to the desktop.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace hostdesk::tray {

inline constexpr std::string_view kProductName = "CorvanithHostdesk";

// The entries at start, in menu order. `browser_enabled`: the setting
// browser.enabled; `updates_managed`: a package channel updates this copy
// (the "update" entry is then created disabled and left out of the menu).
std::vector<platform::shell::MenuEntry> initial_entries(bool browser_enabled, bool updates_managed);

// The ids of the items whose state changes after start.
inline constexpr std::string_view kHandleIds[] = {
    "status",        "open-browser",  "syncplay",  "voice",     "jellyfin", "plex",
    "copy-syncplay", "open-jellyfin", "open-plex", "autostart", "update"};

// What the display rules read of a status snapshot.
struct TrayInputs {
  bool syncplay_running = false;
  std::uint64_t syncplay_users = 0;
  bool syncplay_error = false;
  std::string jellyfin_phase = "off";
  std::string plex_phase = "off";
  std::string update_phase;
  std::optional<std::string> update_version;
  bool update_supported = false;
  std::optional<std::string> syncplay_public;
  std::optional<std::string> syncplay_lan;
  std::optional<std::string> jellyfin_local;
  std::optional<std::string> plex_local;
  bool browser_enabled = false;
  bool syncplay_enabled = false;
  bool voice = false;
  bool vanilla_mode = false;
  std::uint16_t syncplay_port = 8999;
  bool jellyfin_enabled = false;
  bool plex_enabled = false;
};

// Reads the inputs from a snapshot document (missing or mistyped members
// keep their defaults).
TrayInputs inputs_from_snapshot(const nlohmann::json& snapshot);

struct ItemState {
  std::string id;
  std::optional<std::string> label;
  std::optional<bool> enabled;
  std::optional<bool> checked;
};

struct TrayView {
  std::string summary;
  std::string tooltip;
  std::vector<ItemState> items;  // in the order the rules set them
};

std::string summary(const TrayInputs& in);
TrayView display(const TrayInputs& in);
// Sets every state of the view on the tray (failures are the tray's to ignore).
void apply(const TrayView& view, platform::shell::Tray& tray);

// The address "Copy Syncplay address" copies: the public one, else the LAN one.
std::optional<std::string> syncplay_address(const TrayInputs& in);

}  // namespace hostdesk::tray
