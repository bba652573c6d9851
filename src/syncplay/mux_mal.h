#pragma once
// The MyAnimeList proxy of the shared port.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "syncplay/mux.h"

namespace hostdesk::syncplay::mux {

class MalProxy {
 public:
  explicit MalProxy(MalEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  const MalEndpoints& endpoints() const { return endpoints_; }

 private:
  MalEndpoints endpoints_;
};

// Mounts POST "/corvanith/mal/token" and "/corvanith/mal/api/{*path}".
void mount_mal_routes(http::Router& r, const StatePtr& state);

}  // namespace hostdesk::syncplay::mux
