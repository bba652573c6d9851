// run_effects over a running server's shared context.

#include "syncplay/server/effects.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay {

EffectsTarget effects_target(const ServerContext& ctx) {
  return EffectsTarget{ctx.room_server, ctx.relay, ctx.executor, ctx.plex_invite_hook,
                       ctx.quick_connect_hook};
}

void run_effects(ServerContext& ctx) { run_effects(effects_target(ctx)); }

}  // namespace hostdesk::syncplay
