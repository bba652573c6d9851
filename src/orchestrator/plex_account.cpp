// App's Plex account records: the token in memory, the ownership record and
// the time of the last failed ownership look-up, the pending link with its
// running check, and the account error. Each is taken alone.

#include "orchestrator/app.h"

namespace hostdesk::orchestrator {

// Replaces the shown link alone; the pin and the running check stay as they are.
void App::set_plex_link(std::optional<PlexLink> link) {
  std::lock_guard lock(plex_link_mutex_);
  plex_link_ = std::move(link);
}

void App::set_plex_account_error(std::optional<std::string> error) {
  std::lock_guard lock(plex_account_error_mutex_);
  plex_account_error_ = std::move(error);
}

std::optional<std::string> App::plex_account_error() const {
  std::lock_guard lock(plex_account_error_mutex_);
  return plex_account_error_;
}

void App::set_plex_token(std::optional<std::string> token) {
  std::unique_lock lock(tokens_mutex_);
  plex_token_ = std::move(token);
}

std::optional<PlexOwnership> App::plex_ownership() const {
  std::lock_guard lock(plex_ownership_mutex_);
  return plex_ownership_;
}

void App::set_plex_ownership(std::optional<PlexOwnership> ownership) {
  std::lock_guard lock(plex_ownership_mutex_);
  plex_ownership_ = std::move(ownership);
}

// Shares the ownership record's mutex, but each accessor locks for itself, so reading both is not
// one atomic step.
std::optional<platform::MonoTime> App::plex_lookup_failed_at() const {
  std::lock_guard lock(plex_ownership_mutex_);
  return plex_lookup_failed_at_;
}

void App::set_plex_lookup_failed_at(std::optional<platform::MonoTime> at) {
  std::lock_guard lock(plex_ownership_mutex_);
  plex_lookup_failed_at_ = at;
}

std::optional<PlexLink> App::plex_link() const {
  std::lock_guard lock(plex_link_mutex_);
  return plex_link_;
}

// Link, pin and check change together under the mutex, so a reader never sees the link of one
// attempt with the pin of another. The replaced check is aborted after the mutex is released, so
// aborting never runs under it.
void App::begin_plex_link(PlexLink link, std::uint64_t pin_id, std::shared_ptr<PlexLinkTask> task) {
  std::shared_ptr<PlexLinkTask> replaced;
  {
    std::lock_guard lock(plex_link_mutex_);
    replaced = std::exchange(plex_link_task_, std::move(task));
    plex_link_ = std::move(link);
    plex_link_pin_ = pin_id;
  }
  if (replaced) replaced->abort();
}

// Returns whether a link was pending. A repeated call finds neither link nor check and returns
// false.
bool App::cancel_plex_link() {
  std::shared_ptr<PlexLinkTask> task;
  bool had = false;
  {
    std::lock_guard lock(plex_link_mutex_);
    had = plex_link_.has_value();
    plex_link_.reset();
    task = std::exchange(plex_link_task_, nullptr);
  }
  if (task) task->abort();
  return had;
}

bool App::finish_plex_link(std::uint64_t pin_id) {
  std::lock_guard lock(plex_link_mutex_);
  // A late check cannot end a newer attempt: if pin 7 finishes after pin 8 began, this returns
  // false and the new link stays.
  if (!plex_link_ || plex_link_pin_ != pin_id) return false;
  plex_link_.reset();
  // The check is dropped without an abort, unlike in a cancel.
  plex_link_task_.reset();
  return true;
}

}  // namespace hostdesk::orchestrator
