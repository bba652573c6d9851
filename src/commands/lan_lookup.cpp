#include "commands/lan_lookup.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/watch.h"

namespace hostdesk::commands {

namespace {
// One look-up's answer, none until its thread has it.
using Flight = platform::Watch<std::optional<LanLookups::Answer>>;
}  // namespace

struct LanLookups::State {
  std::mutex mutex;
  std::map<std::string, Flight> flights;  // by host name
};

LanLookups::LanLookups() : state_(std::make_shared<State>()) {}

std::size_t LanLookups::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->flights.size();
}

platform::Task<std::optional<LanLookups::Answer>> LanLookups::resolve(const Resolver& resolve,
                                                                      std::string host,
                                                                      std::chrono::milliseconds limit) const {
  using namespace hostdesk::platform::awaitable_operators;
  Flight flight;
  bool starts = false;
  {
    std::lock_guard lock(state_->mutex);
    auto [it, inserted] = state_->flights.try_emplace(host);
    flight = it->second;
    starts = inserted;
  }
  // Before the thread starts, so its answer is a change this receiver sees.
  auto answer = flight.subscribe();
  if (starts) {
    try {
      std::thread([state = state_, flight, resolve, host]() mutable {
        auto got = resolve(host);
        {
          // Out of the table first: a test after the answer asks afresh.
          std::lock_guard lock(state->mutex);
          state->flights.erase(host);
        }
        flight.set(std::move(got));
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(state_->mutex);
        state_->flights.erase(host);
      }
      // A test of the same name that joined meanwhile gets the same answer.
      flight.set(Answer(fail(e.what())));
    }
  }
  if (auto ready = answer.get()) co_return ready;
  auto woke = co_await (answer.changed() || platform::sleep_for(limit));
  if (woke.index() == 1) co_return std::nullopt;
  co_return answer.get();
}

}  // namespace hostdesk::commands
