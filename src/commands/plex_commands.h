#pragma once
// The Plex commands: linking an account by code, cancelling the link,
// signing out, looking at the local server again, withdrawing an invite,
// and managing the local server's libraries and their folders.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatch.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

inline constexpr std::string_view kLibraryNeedsNameAndFolder = "A library needs a name and a folder";
inline constexpr std::string_view kLibraryNeedsFolder = "A library needs at least one folder";

// The bodies; each answers with the text the user sees on failure.
platform::Task<Result<std::string>> plex_link_start(std::shared_ptr<orchestrator::App> app,
                                                    boost::asio::any_io_executor executor);
std::string plex_link_cancel(orchestrator::App& app);
platform::Task<Result<std::string>> plex_logout(std::shared_ptr<orchestrator::App> app);
void plex_refresh(orchestrator::App& app);
platform::Task<Result<std::string>> plex_remove_invite(std::shared_ptr<orchestrator::App> app, std::string share_id);
platform::Task<Result<nlohmann::json>> plex_libraries(std::shared_ptr<orchestrator::App> app);
platform::Task<Result<void>> plex_add_library(std::shared_ptr<orchestrator::App> app, std::string name,
                                              std::string kind, std::string path);
platform::Task<Result<void>> plex_remove_library(std::shared_ptr<orchestrator::App> app, std::string key);
platform::Task<Result<void>> plex_add_path(std::shared_ptr<orchestrator::App> app, std::string key, std::string path);
platform::Task<Result<void>> plex_remove_path(std::shared_ptr<orchestrator::App> app, std::string key,
                                              std::string path);
platform::Task<Result<void>> plex_rescan(std::shared_ptr<orchestrator::App> app);

// Registers the eleven Plex commands.
void add_plex_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                       boost::asio::any_io_executor executor);

}  // namespace hostdesk::commands
