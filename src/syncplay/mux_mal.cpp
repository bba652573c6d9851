/*
 * The mount function has an empty body and registers no routes.
 */
#include "syncplay/mux_mal.h"

namespace hostdesk::syncplay::mux {

void mount_mal_routes(http::Router&, const StatePtr&) {}

}  // namespace hostdesk::syncplay::mux
