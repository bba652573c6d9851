/*
 * Declares the command bodies as functions that can be called directly, apart from the
 * registration that connects them to a Dispatcher. Those returning a Task hold App through a
 * shared_ptr taken by value, which keeps it alive while they are suspended. Set-up, sign-in and
 * sign-out hand back a fresh state snapshot, the queries their own data, and the changes to
 * libraries or items just success or an error text.
 */
#pragma once
// The Jellyfin commands: first-run set-up, sign-in and sign-out, the
// libraries and their folders, browsing, artwork and deletion. Every call
// that needs the administrator token runs under App's recovery rule.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "jellyfin/browse.h"
#include "jellyfin/libraries.h"
#include "orchestrator/status.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {
// A forward declaration is enough, since App is used here only through references and shared_ptr.
class App;
}

namespace hostdesk::commands {

inline constexpr std::string_view kChooseUsername = "Choose an administrator username";
inline constexpr std::string_view kShortPassword = "Use a password of at least 4 characters";
inline constexpr std::string_view kAlreadySetUp =
    "This Jellyfin server is already set up. Sign in with its administrator account instead.";
inline constexpr std::string_view kConfirmDeletion = "Confirm the deletion before anything is removed";
// Used by set-up when the given server name is empty after trimming.
inline constexpr std::string_view kDefaultServerName = "CorvanithHostdesk";
// Counted in Unicode characters, not bytes. kShortPassword spells out the same number, so change
// both together.
inline constexpr std::size_t kMinPasswordChars = 4;

// Refuses a server whose wizard is already completed; success means that the new administrator is
// also signed in and the session stored.
platform::Task<Result<orchestrator::StateSnapshot>> jellyfin_setup(std::shared_ptr<orchestrator::App> app,
                                                                   std::string server_name, std::string username,
                                                                   std::string password);
platform::Task<Result<orchestrator::StateSnapshot>> jellyfin_login(std::shared_ptr<orchestrator::App> app,
                                                                   std::string username, std::string password);
// Takes a plain reference because it finishes before returning and holds nothing across a
// suspension.
Result<orchestrator::StateSnapshot> jellyfin_logout(orchestrator::App& app);

platform::Task<Result<std::vector<jellyfin::JellyfinLibrary>>> jellyfin_libraries(
    std::shared_ptr<orchestrator::App> app);
platform::Task<Result<void>> jellyfin_add_library(std::shared_ptr<orchestrator::App> app, std::string name,
                                                  std::string collection_type, std::string path);
// Matches by the name exactly as passed, without trimming.
platform::Task<Result<void>> jellyfin_remove_library(std::shared_ptr<orchestrator::App> app, std::string name);
platform::Task<Result<void>> jellyfin_add_path(std::shared_ptr<orchestrator::App> app, std::string library,
                                               std::string path);
platform::Task<Result<void>> jellyfin_remove_path(std::shared_ptr<orchestrator::App> app, std::string library,
                                                  std::string path);
// Empty libraries removed, then one refresh: the refresh decides the reply.
platform::Task<Result<void>> jellyfin_rescan(std::shared_ptr<orchestrator::App> app);

// Fails without asking the server when the parent id is not well formed; start and limit are
// passed on unchanged.
platform::Task<Result<jellyfin::library::BrowsePage>> jellyfin_browse(std::shared_ptr<orchestrator::App> app,
                                                                      std::string parent_id, std::uint32_t start,
                                                                      std::uint32_t limit);
platform::Task<Result<jellyfin::library::Artwork>> jellyfin_artwork(std::shared_ptr<orchestrator::App> app,
                                                                    std::string item_id, std::string kind);
// Fails unless confirmed is true. Success means the item was deleted, even if removing empty
// libraries afterwards failed.
platform::Task<Result<void>> jellyfin_delete_item(std::shared_ptr<orchestrator::App> app, std::string item_id,
                                                  bool confirmed);

// Registers the Jellyfin commands above (jellyfin_retry is registered with
// the application commands).
void add_jellyfin_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                           boost::asio::any_io_executor executor);

}  // namespace hostdesk::commands
