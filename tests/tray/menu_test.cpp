/*
 * Checks the tray menu in both directions, from status JSON to what the menu shows and from a
 * click to its effect, with a headless shell in place of a desktop. A snapshot goes through
 * inputs_from_snapshot and display to become a view of summary, tooltip and item states, and apply
 * writes that view into a tray. Clicks go through on_menu_click into the callbacks of an Actions
 * value, or into the shell's clipboard and opened links. apply_status joins the first path to a
 * shell, and has a tray to change only after manage_menu_handles has registered one.
 */
#include "tray/menu.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/shell/headless.h"
#include "tray/actions.h"

using hostdesk::platform::shell::HeadlessShell;
using hostdesk::platform::shell::HeadlessTray;
using hostdesk::platform::shell::MenuEntry;
using hostdesk::platform::shell::TrayConfig;
using nlohmann::json;
namespace tray = hostdesk::tray;

namespace {

// A snapshot with every member the tray reads, changed by a JSON merge patch.
json snapshot(const char* patch) {
  // The base is Syncplay on and running without users, the media servers off and no update, so a
  // case names just what differs from that.
  json s = json::parse(R"({
    "settings": {"syncplay": {"enabled": true, "voice": true, "vanillaMode": false, "port": 8999},
                 "jellyfin": {"enabled": false}, "plex": {"enabled": false}, "browser": {"enabled": false}},
    "syncplay": {"running": true, "port": 8999, "error": null, "users": 0},
    "jellyfin": {"phase": "off"}, "plex": {"phase": "off"},
    "update": {"phase": "idle", "version": null, "supported": true},
    "addresses": {"syncplayPublic": null, "syncplayLan": null, "jellyfinLocal": null, "plexLocal": null}
  })");
  // A merge patch joins objects member by member, so {"syncplay":{"users":3}} keeps "running"
  // true. A null in a patch removes the member instead of setting it to null, so the nulls of the
  // base can't be written through a patch.
  s.merge_patch(json::parse(patch));
  return s;
}

// Indexes the view's items for lookup. Should two items share an id, the later one wins, and []
// with an id the view lacks gives a default ItemState instead of failing.
std::map<std::string, tray::ItemState> by_id(const tray::TrayView& v) {
  std::map<std::string, tray::ItemState> m;
  for (const auto& i : v.items) m[i.id] = i;
  return m;
}

}  // namespace

// Folds the whole menu into one string, so that a moved entry, a lost separator or a wrong mark
// shows up in a single comparison.
TEST(TrayMenu, InitialEntriesInMenuOrder) {
  const auto entries = tray::initial_entries(false, false);
  std::string layout;
  for (const auto& e : entries) {
    // An entry becomes its id, then a mark if it is a check entry, then "(off)" if disabled: a
    // disabled "status" gives "status(off) ". A separator gives a bare "-", whatever its enabled
    // flag says.
    layout += e.kind == MenuEntry::Kind::separator ? "-" : e.id;
    layout += e.kind == MenuEntry::Kind::check ? (e.checked ? "[x]" : "[ ]") : "";
    layout += e.kind != MenuEntry::Kind::separator && !e.enabled ? "(off)" : "";
    layout += " ";
  }
  // Before the first snapshot, the entries that copy an address or open a service are off, and
  // voice is the one mark already set.
  EXPECT_EQ(
      layout,
      "status(off) - open open-browser(off) - syncplay[ ] voice[x] jellyfin[ ] plex[ ] - copy-syncplay(off) "
      "open-jellyfin(off) open-plex(off) - autostart[ ] update quit ");
  EXPECT_EQ(entries[0].label, "Starting\u2026");

  // A package-managed copy: the update entry exists for its handle, disabled
  // and out of the menu; browser access on enables "Open in Browser".
  const auto managed = tray::initial_entries(true, true);
  // Positions count separators: in the layout above status is 0, open-browser 3 and update 15. The
  // id is asserted first, so a shifted menu stops here instead of testing another entry.
  const auto& update = managed[15];
  ASSERT_EQ(update.id, "update");
  EXPECT_FALSE(update.in_menu);
  EXPECT_FALSE(update.enabled);
  EXPECT_TRUE(managed[3].enabled);
}

// The user count replaces "on" only when it is above zero, with the singular for 1. The Plex part
// is left out while its phase is "off", whereas Jellyfin is named in every case.
TEST(TrayMenu, SummaryFromSnapshots) {
  struct Case {
    const char* patch;
    const char* summary;
  };
  // An error text turns "off" into "error" but is not itself shown, and the phases downloading and
  // installing share the word "installing".
  const Case cases[] = {
      {R"({})", "Syncplay on \u00b7 Jellyfin off"},
      {R"({"syncplay":{"users":1}})", "Syncplay: 1 user \u00b7 Jellyfin off"},
      {R"({"syncplay":{"users":3},"jellyfin":{"phase":"running"}})", "Syncplay: 3 users \u00b7 Jellyfin on"},
      {R"({"syncplay":{"running":false}})", "Syncplay off \u00b7 Jellyfin off"},
      {R"({"syncplay":{"running":false,"error":"port 8999 is in use"}})",
       "Syncplay error \u00b7 Jellyfin off"},
      {R"({"jellyfin":{"phase":"starting"}})", "Syncplay on \u00b7 Jellyfin starting"},
      {R"({"jellyfin":{"phase":"stopping"}})", "Syncplay on \u00b7 Jellyfin stopping"},
      {R"({"jellyfin":{"phase":"downloading"}})", "Syncplay on \u00b7 Jellyfin installing"},
      {R"({"jellyfin":{"phase":"installing"}})", "Syncplay on \u00b7 Jellyfin installing"},
      {R"({"jellyfin":{"phase":"error"}})", "Syncplay on \u00b7 Jellyfin error"},
      {R"({"plex":{"phase":"running"}})", "Syncplay on \u00b7 Jellyfin off \u00b7 Plex on"},
      {R"({"plex":{"phase":"unclaimed"}})", "Syncplay on \u00b7 Jellyfin off \u00b7 Plex needs setup"},
      {R"({"plex":{"phase":"notInstalled"}})", "Syncplay on \u00b7 Jellyfin off \u00b7 Plex not installed"},
      {R"({"plex":{"phase":"notRunning"}})", "Syncplay on \u00b7 Jellyfin off \u00b7 Plex not running"},
  };
  // The same summary has to arrive in three places: on its own, behind the program's name in the
  // tooltip, and as the label of the status item.
  for (const auto& c : cases) {
    const auto view = tray::display(tray::inputs_from_snapshot(snapshot(c.patch)));
    EXPECT_EQ(view.summary, c.summary) << c.patch;
    EXPECT_EQ(view.tooltip, std::string("CorvanithHostdesk \u2014 ") + c.summary) << c.patch;
    EXPECT_EQ(by_id(view)["status"].label, c.summary) << c.patch;
  }
}

// The optionals are compared even when empty, so {} demands that the view carries no value for
// that property; it does not mean "don't care".
TEST(TrayMenu, ItemStatesFromSnapshots) {
  struct Case {
    const char* patch;
    const char* id;
    std::optional<std::string> label;
    std::optional<bool> enabled;
    std::optional<bool> checked;
  };
  // Vanilla mode both disables and unticks voice although the setting "voice" is still true, while
  // turning voice off only unticks it. A ready update without a version falls back to "Check for
  // updates", and an unclaimed Plex can be opened, since its setup is still to be done.
  const Case cases[] = {
      {R"({"settings":{"browser":{"enabled":true}}})", "open-browser", {}, true, {}},
      {R"({})", "open-browser", {}, false, {}},
      {R"({"settings":{"syncplay":{"enabled":false}}})", "syncplay", {}, {}, false},
      {R"({"settings":{"syncplay":{"port":9000}}})", "voice", "Voice chat (Syncplay port 9000)", true, true},
      {R"({"settings":{"syncplay":{"vanillaMode":true}}})", "voice", "Voice chat (Syncplay port 8999)", false,
       false},
      {R"({"settings":{"syncplay":{"voice":false}}})", "voice", "Voice chat (Syncplay port 8999)", true,
       false},
      {R"({"settings":{"jellyfin":{"enabled":true}}})", "jellyfin", {}, {}, true},
      {R"({"settings":{"plex":{"enabled":true}}})", "plex", {}, {}, true},
      {R"({"syncplay":{"running":false}})", "copy-syncplay", {}, false, {}},
      {R"({})", "copy-syncplay", {}, true, {}},
      {R"({"plex":{"phase":"unclaimed"}})", "open-plex", {}, true, {}},
      {R"({"plex":{"phase":"notRunning"}})", "open-plex", {}, false, {}},
      {R"({"jellyfin":{"phase":"running"}})", "open-jellyfin", {}, true, {}},
      {R"({"jellyfin":{"phase":"starting"}})", "open-jellyfin", {}, false, {}},
      {R"({"update":{"phase":"ready","version":"1.4.0"}})", "update", "Install update 1.4.0", true, {}},
      {R"({"update":{"phase":"ready"}})", "update", "Check for updates", true, {}},
      {R"({"update":{"phase":"installing"}})", "update", "Installing update\u2026", false, {}},
      {R"({"update":{"phase":"checking"}})", "update", "Checking for updates\u2026", false, {}},
      {R"({"update":{"phase":"downloading"}})", "update", "Downloading update\u2026", false, {}},
      {R"({"update":{"phase":"error","supported":false}})", "update", "Check for updates", false, {}},
  };
  for (const auto& c : cases) {
    // Not const, because [] on a map may insert.
    auto items = by_id(tray::display(tray::inputs_from_snapshot(snapshot(c.patch))));
    const auto& item = items[c.id];
    EXPECT_EQ(item.label, c.label) << c.id << " " << c.patch;
    EXPECT_EQ(item.enabled, c.enabled) << c.id << " " << c.patch;
    EXPECT_EQ(item.checked, c.checked) << c.id << " " << c.patch;
  }
  // The autostart mark belongs to start with system alone.
  EXPECT_FALSE(by_id(tray::display(tray::inputs_from_snapshot(snapshot("{}")))).contains("autostart"));
}

// The initial entries differ from each value expected here: voice starts enabled and ticked,
// copy-syncplay starts off. The checks can therefore pass only if apply wrote to the tray.
TEST(TrayMenu, ApplySetsLabelsMarksAndTooltip) {
  TrayConfig config;
  config.entries = tray::initial_entries(false, false);
  HeadlessTray t(config);
  tray::apply(tray::display(tray::inputs_from_snapshot(
                  snapshot(R"({"syncplay":{"users":2},"settings":{"syncplay":{"vanillaMode":true}}})"))),
              t);
  EXPECT_EQ(t.entry("status")->label, "Syncplay: 2 users \u00b7 Jellyfin off");
  EXPECT_FALSE(t.entry("voice")->enabled);
  EXPECT_FALSE(t.entry("voice")->checked);
  EXPECT_TRUE(t.entry("copy-syncplay")->enabled);
  EXPECT_EQ(t.tooltip(), "CorvanithHostdesk \u2014 Syncplay: 2 users \u00b7 Jellyfin off");
}

TEST(TrayActions, MenuItemsActOnTheirTargets) {
  HeadlessShell shell;
  std::vector<std::string> calls;
  // Starts empty, as before the first status. The callbacks capture by reference, so a later
  // assignment changes what the next click sees.
  std::optional<tray::TrayInputs> status;
  tray::Actions a;
  a.show_window = [&] { calls.push_back("show"); };
  a.snapshot = [&] { return status; };
  a.toggle_service = [&](std::string id) { calls.push_back("toggle " + id); };
  a.update_action = [&](bool ready) { calls.push_back(ready ? "install" : "check"); };
  a.quit = [&] { calls.push_back("quit"); };

  // "status" and the unknown "nope" must add no call. With no status yet, "update" counts as not
  // ready and asks for a check.
  for (auto id : {"open", "syncplay", "voice", "jellyfin", "plex", "update", "quit", "status", "nope"}) {
    tray::on_menu_click(shell, a, id);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "toggle syncplay", "toggle voice", "toggle jellyfin",
                                             "toggle plex", "check", "quit"}));

  // Copy: public address first, then LAN, nothing without either.
  tray::on_menu_click(shell, a, "copy-syncplay");
  // No status means no address, and the clipboard is left as it was.
  EXPECT_EQ(shell.clipboard(), "");
  // The public address is still null in this snapshot, so the copy falls back to the LAN one.
  status = tray::inputs_from_snapshot(snapshot(R"({"addresses":{"syncplayLan":"192.168.1.5:8999"}})"));
  tray::on_menu_click(shell, a, "copy-syncplay");
  EXPECT_EQ(shell.clipboard(), "192.168.1.5:8999");
  status = tray::inputs_from_snapshot(snapshot(
      R"({"addresses":{"syncplayPublic":"me.example.org:8999","syncplayLan":"192.168.1.5:8999",
          "jellyfinLocal":"http://127.0.0.1:8096"},"update":{"phase":"ready","version":"2.0.0"}})"));
  tray::on_menu_click(shell, a, "copy-syncplay");
  EXPECT_EQ(shell.clipboard(), "me.example.org:8999");
  tray::on_menu_click(shell, a, "open-jellyfin");
  tray::on_menu_click(shell, a, "open-plex");  // no Plex address: nothing opens
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"http://127.0.0.1:8096"});
  // The status now says "ready", so the same entry that asked for a check above asks for an
  // install.
  tray::on_menu_click(shell, a, "update");
  EXPECT_EQ(calls.back(), "install");
}

// Port 0 stands for a panel that is off and gives the error text. The list of opened links later
// holds one entry, which shows that the refused call opened nothing.
TEST(TrayActions, SignInLinkNeedsTheBrowserPanel) {
  HeadlessShell shell;
  auto off = tray::open_sign_in(shell, 0, "t");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Browser access is turned off. Turn it on in the Dashboard.");
  ASSERT_TRUE(tray::open_sign_in(shell, 8097, "abc"));
  EXPECT_EQ(shell.opened(), std::vector<std::string>{"http://127.0.0.1:8097/api/auth?token=abc"});
  // A failure of the opener comes back to the caller with its text unchanged.
  shell.set_opener_result(hostdesk::fail("no handler for http"));
  EXPECT_EQ(tray::open_sign_in(shell, 8097, "abc").error(), "no handler for http");
}

TEST(TrayActions, StatusReachesTheTrayOnceRegistered) {
  HeadlessShell shell;
  const auto s = snapshot(R"({"syncplay":{"users":1}})");
  hostdesk::tray::apply_status(shell, s);  // no tray yet: nothing to do
  TrayConfig config;
  config.entries = tray::initial_entries(false, false);
  auto* t = static_cast<HeadlessTray*>(*shell.create_tray(config));
  // apply_status is given only the shell, so the tray has to be tied to it here before the same
  // snapshot is applied again.
  tray::manage_menu_handles(shell, *t);
  tray::apply_status(shell, s);
  EXPECT_EQ(t->entry("status")->label, "Syncplay: 1 user \u00b7 Jellyfin off");
}
