#pragma once
// The Syncplay server of this program behind App's StartServer seam.

#include <boost/asio/any_io_executor.hpp>

#include "orchestrator/services.h"

namespace hostdesk::orchestrator {

StartServer default_start_server(boost::asio::any_io_executor executor, const platform::Clock& clock);

}  // namespace hostdesk::orchestrator
