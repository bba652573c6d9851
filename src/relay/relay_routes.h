#pragma once
// The relay's HTTP routes on the Syncplay port: PUT "/corvanith/upload/{id}"
// (a seeder's run of chunks into the cache) and GET or HEAD
// "/corvanith/files/{id}" (a member's download, streamed while it arrives).

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/http/router.h"

namespace hostdesk::syncplay {
class RoomServer;
}

namespace hostdesk::relay {
class RelayState;
}

namespace hostdesk::relay::http {

// `relay` may be null (no relay in this process): both routes answer 404.
// Chunk files are read and written on `blocking`.
void mount_routes(platform::http::Router& router, std::shared_ptr<RelayState> relay,
                  std::weak_ptr<syncplay::RoomServer> server, boost::asio::any_io_executor blocking);

}  // namespace hostdesk::relay::http
