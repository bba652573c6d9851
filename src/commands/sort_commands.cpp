/*
 * Previews, runs and undoes the sorting of a folder's episodes, and lists the folders with a sort
 * on record. The first three share one handler shape: read "path", then start the matching
 * coroutine, which answers the Reply itself. The preview only plans, on a blocking thread; the
 * sort and the undo go through App. The list is read straight from the log file in the data
 * directory.
 */
#include "commands/sort_commands.h"

#include <exception>

#include "commands/task_reply.h"
#include "jellyfin/plan.h"
#include "jellyfin/sort_log.h"
#include "orchestrator/app.h"
#include "platform/json.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::commands {

namespace {

using orchestrator::App;

// The folder is passed on exactly as the user chose it (no trimming).
platform::Task<void> sort_preview(std::shared_ptr<App> app, std::string folder, Reply reply) {
  // The job owns its copy of the folder but only points at the clock. The `app` parameter stays in
  // this coroutine's frame during the await and keeps that clock alive.
  auto job = [folder = std::move(folder), clock = &app->clock()] {
    return jellyfin::sort::plan(folder, *clock);
  };
  Result<jellyfin::sort::SortPreview> preview = fail("the preview did not complete");
  try {
    preview = co_await platform::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    // An exception from the blocking job becomes an ordinary failure here, so the caller is told
    // the reason.
    preview = fail(std::string("the preview did not complete: ") + e.what());
  }
  if (!preview) co_return reply.reject(preview.error());
  reply.resolve_json(platform::json::dump(jellyfin::sort::to_json(*preview)));
}

// The files stay moved and logged when only the rescan fails; the reply is
// then the rescan's failure, and the page reloads what is on record.
platform::Task<void> run_sort(std::shared_ptr<App> app, std::string folder, Reply reply) {
  auto sorted = co_await app->save_sort_log(std::move(folder));
  if (!sorted) co_return reply.reject(sorted.error());
  // With nothing moved, the library has nothing new to find, so the rescan is skipped and the
  // result sent at once.
  if (sorted->moved > 0) {
    auto rescanned = co_await app->jellyfin_rescan();
    if (!rescanned) co_return reply.reject(rescanned.error());
  }
  reply.resolve_json(platform::json::dump(jellyfin::sort::to_json(*sorted)));
}

platform::Task<void> sort_undo(std::shared_ptr<App> app, std::string folder, Reply reply) {
  auto put_back = co_await app->undo_sort(std::move(folder));
  if (!put_back) co_return reply.reject(put_back.error());
  reply.resolve(*put_back);
}

using SortBody = platform::Task<void> (*)(std::shared_ptr<App>, std::string, Reply);

}  // namespace

// Each handler keeps `name` as a view, so names given to `add` must outlive the dispatcher; the
// literals below do.
void add_sort_commands(Dispatcher& d, std::shared_ptr<App> app, boost::asio::any_io_executor executor) {
  const auto add = [&](std::string_view name, SortBody body) {
    (void)d.add(name, [app, executor, name, body](const Args& args, Reply reply) {
      auto path = args.text("path");
      if (!path) return reply.reject(path.error());
      // The body gets the folder by value, because `args` belongs to the handler call and the
      // coroutine runs on after it.
      spawn_reply(executor, body(app, std::move(*path), reply), reply, name);
    });
  };
  add("jellyfin_sort_preview", &sort_preview);
  add("jellyfin_sort", &run_sort);
  add("jellyfin_sort_undo", &sort_undo);
  (void)d.add("jellyfin_sorted_folders", [app](const Args&, Reply reply) {
    // Read anew for each request, so the list follows what is on disk.
    const auto log = jellyfin::sort::read_sort_log(app->data_dir() / jellyfin::sort::kSortLogFile);
    nlohmann::json folders = nlohmann::json::array();
    for (const auto& [folder, entry] : log.folders) folders.push_back(folder);
    reply.resolve(folders);
  });
}

}  // namespace hostdesk::commands
