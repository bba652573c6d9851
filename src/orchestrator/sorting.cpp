// Episode sorting as the application runs it: one sort or undo at a time
// under the sort lock, the file work on the blocking pool, and the rescan
// that lets Jellyfin see the new folders.

#include "orchestrator/sorting.h"

#include <exception>

#include "jellyfin/sort_jobs.h"
#include "orchestrator/app.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {

namespace {

// A job on the blocking pool; a job that throws ends with the text of what it threw.
template <class T, class Job>
platform::Task<Result<T>> on_blocking_pool(Job job, std::string_view what) {
  try {
    co_return co_await platform::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string(what) + " did not complete: " + e.what());
  }
}

class AppSortService final : public SortService {
 public:
  explicit AppSortService(std::weak_ptr<App> app) : app_(std::move(app)) {}

  platform::Task<Result<std::uint64_t>> sort_folder(std::string folder) override {
    auto app = app_.lock();
    if (!app) co_return fail("the program is closing");
    auto sorted = co_await app->save_sort_log(std::move(folder));
    if (!sorted) co_return fail(sorted.error());
    co_return sorted->moved;
  }

  platform::Task<Result<void>> rescan() override {
    auto app = app_.lock();
    if (!app) co_return fail("the program is closing");
    co_return co_await app->jellyfin_rescan();
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

std::shared_ptr<SortService> app_sort_service(const std::shared_ptr<App>& app) {
  return std::make_shared<AppSortService>(app);
}

platform::Task<Result<jellyfin::sort::SortResult>> App::save_sort_log(std::string folder) {
  auto job = [log = data_dir() / jellyfin::sort::kSortLogFile, folder = std::move(folder),
              clock = options_.clock] { return jellyfin::sort::run_job(log, folder, *clock); };
  auto guard = co_await sort_lock_.lock();
  co_return co_await on_blocking_pool<jellyfin::sort::SortResult>(std::move(job), "the sort");
}

platform::Task<Result<std::uint64_t>> App::undo_sort(std::string folder) {
  auto job = [log = data_dir() / jellyfin::sort::kSortLogFile, folder = std::move(folder),
              clock = options_.clock] { return jellyfin::sort::undo_job(log, folder, *clock); };
  auto guard = co_await sort_lock_.lock();
  auto put_back = co_await on_blocking_pool<std::uint64_t>(std::move(job), "the undo");
  if (!put_back) co_return put_back;
  auto rescanned = co_await jellyfin_rescan();
  if (!rescanned) co_return fail(rescanned.error());
  co_return put_back;
}

}  // namespace hostdesk::orchestrator
