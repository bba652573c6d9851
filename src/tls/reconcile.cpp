/*
 * Turns a TLS configuration into a served certificate, a status and one running task. reconcile
 * stops the old task, settles which certificate stays in the cell, writes the status, tries the
 * stored certificate and then spawns the new task. running_mutex guards the task record and is
 * held through these steps, so applying, stopping and renewal requests do not interleave;
 * status_mutex is taken inside it, never the other way round here. A task's control carries the
 * stop signal towards it and the news of its end back.
 */
#include "tls/reconcile.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.h"
#include "net/acme/certificate_files.h"
#include "net/acme/certificate_store.h"
#include "platform/fs.h"
#include "tls/certificate_task.h"

namespace hostdesk::tls {

namespace asio = boost::asio;

// The task runs on a strand of its own; its cancellation is emitted there,
// so the signal never fires while the task changes its handler elsewhere.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  // Every handler posted below holds a shared pointer to this object, so it must be owned by a
  // shared_ptr before start or abort is called.
  explicit TaskControl(asio::any_io_executor ex) : strand_(asio::make_strand(std::move(ex))) {}

  template <class Start>
  void start(Start start) {
    asio::post(strand_, [self = shared_from_this(), start = std::move(start)]() mutable {
      start(self->strand_, self->signal_.slot());
    });
  }

  void abort() {
    // Set before the signal is posted, so that the completion handler sees a wanted stop and logs
    // nothing.
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  bool stopped() const { return stopped_; }
  bool ended() const { return ended_; }
  void set_ended() { ended_ = true; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  // Atomic because callers of abort and reconcile run outside the strand, while the task's
  // completion handler reads this flag and sets the next one.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
};

namespace {

// Asks the task to end without waiting for it. The control is null when there was no executor to
// run a task on; the queue must exist in either case.
void stop(RunningCertificateTask& running) {
  if (running.control) running.control->abort();
  running.renew->close();
}

std::shared_ptr<TaskControl> spawn_task(const std::shared_ptr<TlsState>& state, const TlsConfig& config,
                                        const std::shared_ptr<RenewQueue>& renew, PublicAddressSource public_address,
                                        ChangeHook change_hook) {
  // Without an executor the certificate and status are still applied, only no task runs. reconcile
  // treats the null control as not ended, so the same configuration is not applied again.
  if (!state->env.executor) return nullptr;
  auto control = std::make_shared<TaskControl>(state->env.executor);
  // The handler keeps the control, and so the signal the task's slot points
  // into, until the task has ended.
  control->start([=](auto strand, asio::cancellation_slot slot) {
    asio::co_spawn(strand, certificate_task(config, state, renew, public_address, change_hook),
                   asio::bind_cancellation_slot(slot, [control, renew](std::exception_ptr e) {
                     // Runs however the task ends. Closing the queue and setting the flag make
                     // request_renewal refuse, and let the next reconcile start a new task even
                     // for an unchanged configuration.
                     renew->close();
                     control->set_ended();
                     if (control->stopped()) return;
                     std::string text = "it returned";
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& ex) {
                         // A cancelled operation is a normal end as well; a plain return or any
                         // other exception is logged as an error.
                         if (ex.code() == asio::error::operation_aborted) return;
                         text = ex.what();
                       } catch (const std::exception& ex) {
                         text = ex.what();
                       } catch (...) {
                         text = "unknown error";
                       }
                     }
                     log::error(kTarget, "certificate task ended without being stopped", {{"error", text}});
                   }));
  });
  return control;
}

// Leaves phase and error alone; the caller decides those.
void copy_certificate_fields(orchestrator::TlsStatus& s, const InstalledCertificate& c) {
  s.host = c.host();
  s.not_after = c.not_after();
  s.renew_at = renew_at(c.not_before(), c.not_after());
  s.staging = c.staging();
}

}  // namespace

std::optional<ParsedCertificate> load_cached_certificate(const CertificateJob& job) {
  const auto dir = net::acme::host_folder(job);
  // Comes before both reads, so that chain and key are read only after an interrupted store has
  // been dealt with.
  net::acme::finish_interrupted_store(dir, host_name(job.target));
  auto chain = platform::fs::read_text_file(dir / net::acme::kChainFile);
  if (!chain) return std::nullopt;
  auto key = platform::fs::read_text_file(dir / net::acme::kKeyFile);
  if (!key) return std::nullopt;
  auto parsed = net::acme::parse_pem(*chain, *key, host_name(job.target));
  if (!parsed) {
    log::warn(kAcmeTarget, "cached certificate invalid",
              {{"dir", platform::fs::display_path(dir)}, {"error", parsed.error()}});
    return std::nullopt;
  }
  return std::move(*parsed);
}

void reconcile(const std::shared_ptr<TlsState>& state, const std::optional<TlsConfig>& config,
               const std::optional<std::string>& reason, PublicAddressSource public_address,
               ChangeHook change_hook) {
  std::unique_lock running_lock(state->running_mutex);
  // The same configuration with a live task needs nothing. If that task has ended by itself, the
  // call goes on and starts a new one.
  if (config && state->running && state->running->config == *config &&
      !(state->running->control && state->running->control->ended()))
    return;
  if (auto old = std::exchange(state->running, nullptr)) stop(*old);

  if (!config) {
    const bool removed = state->cell->replace(nullptr) != nullptr;
    orchestrator::TlsStatus next;
    if (reason) {
      next.phase = "incomplete";
      next.error = *reason;
    }
    // The hook is called only for a visible change: a certificate was taken out of the cell or the
    // status differs. Turning TLS off twice in a row thus calls it at most once.
    bool changed = removed;
    {
      std::unique_lock status_lock(state->status_mutex);
      changed = changed || !(state->status == next);
      state->status = std::move(next);
    }
    // Released first, so the hook may call back into functions that take running_mutex without
    // deadlock.
    running_lock.unlock();
    if (changed && change_hook) change_hook();
    return;
  }

  const std::string host = host_name(config->target);
  auto kept = state->cell->current();
  // A certificate for another host, or from the other staging setting, must not be served under
  // the new configuration. Switching staging off, for example, empties the cell although the host
  // stays the same.
  if (kept && !(kept->host() == host && kept->staging() == config->staging)) {
    state->cell->replace(nullptr);
    kept = nullptr;
  }
  {
    orchestrator::TlsStatus next;
    next.phase = "issuing";
    next.host = host;
    next.staging = config->staging;
    if (const auto* d = std::get_if<DuckDnsNames>(&config->target); d && d->lan)
      next.lan_host = duckdns_host(d->lan->domain);
    if (kept) {
      next.phase = "ready";
      copy_certificate_fields(next, *kept);
      // Kept and served, but an expired certificate is never shown as ready.
      if (unix_now(*state->env.clock) >= kept->not_after()) {
        // The moment of not_after itself counts as expired. The stored certificate below is held
        // to the same limit: with not_after at 500 it is installed at 499 but not at 500.
        next.phase = "error";
        next.error = expired_text(kept->not_after(), std::nullopt);
      }
    }
    std::unique_lock status_lock(state->status_mutex);
    state->status = std::move(next);
  }
  if (!kept) {
    const auto job = CertificateJob::make(state->acme_folder, *config);
    auto cached = load_cached_certificate(job);
    if (cached && unix_now(*state->env.clock) < cached->not_after &&
        install_certificate(*state, *cached, config->staging)) {
      std::unique_lock status_lock(state->status_mutex);
      // The fields come from the certificate now in the cell, not from the parsed file, so the
      // status describes what is being served.
      if (auto now_in = state->cell->current()) {
        state->status.phase = "ready";
        copy_certificate_fields(state->status, *now_in);
      }
    }
  }

  auto running = std::make_shared<RunningCertificateTask>();
  running->config = *config;
  // One queue shared by both sides: request_renewal sends into it through the record, the task
  // gets the same pointer.
  running->renew = std::make_shared<RenewQueue>(kRenewQueueBound);
  running->control = spawn_task(state, *config, running->renew, std::move(public_address), std::move(change_hook));
  state->running = std::move(running);
}

void stop_certificate_task(TlsState& state) {
  std::lock_guard lock(state.running_mutex);
  if (auto old = std::exchange(state.running, nullptr)) stop(*old);
}

Result<void> request_renewal(TlsState& state) {
  std::lock_guard lock(state.running_mutex);
  if (!state.running) return fail(std::string(kTlsNotEnabled));
  auto& r = *state.running;
  // Both are checked: stop closes the queue before the task has ended, and a task without a
  // control has no ended flag to look at.
  if (r.renew->is_closed() || (r.control && r.control->ended())) return fail(std::string(kTaskStopped));
  // A full queue already holds enough renewals for this one.
  (void)r.renew->try_send(RenewRequest{});
  return {};
}

}  // namespace hostdesk::tls
