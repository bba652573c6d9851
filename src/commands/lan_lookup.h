#pragma once
// The LAN name's look-up, each on a thread of its own, at most one per host
// name in flight.
//
// The system's resolver cannot be cancelled: against a name server that
// never answers, getaddrinfo runs for minutes after the command has given up
// on it. On the shared blocking pool every press of "Test" would keep one of
// the threads that each libcurl call (update checks, ACME, DuckDNS, UPnP)
// waits for. A test of a name whose look-up is still running waits for that
// look-up's answer instead of starting another.
//
// A cheap shared handle: copies share the table of look-ups in flight, and a
// look-up's thread keeps the table alive until it ends. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::commands {

// The host's addresses as the system's resolver gives them, in its order
// (text form); an error or an empty list when it does not resolve.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

class LanLookups {
 public:
  using Answer = Result<std::vector<std::string>>;

  LanLookups();

  // The answer of `resolve(host)`, or none when it has not come within
  // `limit` (the look-up then goes on and its answer serves the next test of
  // the same name that comes before it ends).
  platform::Task<std::optional<Answer>> resolve(const Resolver& resolve, std::string host,
                                                std::chrono::milliseconds limit) const;

  // Look-ups whose thread has not ended yet.
  std::size_t in_flight() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::commands
