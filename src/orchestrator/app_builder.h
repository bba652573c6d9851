#pragma once
// The shell's set-up of the application object: the folders, App itself,
// the voice switch of the command line, App as managed state, the tray's
// application actions, the shutdown sequence, the stop signals, and the
// long-running tasks (status watcher, start-up task).

#include <cstdint>
#include <memory>

#include "lib/run.h"
#include "lib/shell_setup.h"
#include "web/hub.h"

namespace hostdesk::orchestrator {

class App;

lib::AppBuilder make_app_builder(lib::EntryContext& entry);

// The panel's artwork fetch: App's Jellyfin image under the recovery rule.
web::ImageFetch panel_image_fetch(std::weak_ptr<App> app);
// The same with the browser panel's preferred port given: 0 lets the system
// pick one (tests that run the whole set-up take a port of their own).
lib::AppBuilder make_app_builder(lib::EntryContext& entry, std::uint16_t panel_port);

// The voice switch of the command line or environment, saved into the
// settings; when the save fails it is set in memory only and start-up goes on.
void apply_voice_switch(App& app, lib::VoiceSwitch voice);

}  // namespace hostdesk::orchestrator
