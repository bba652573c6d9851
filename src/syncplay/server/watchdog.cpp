#include "syncplay/server/watchdog.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "syncplay/server/outbound.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;

asio::awaitable<void> watchdog(std::shared_ptr<ServerContext> ctx, std::uint16_t port,
                               std::vector<std::string> lan) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks are due every second from the start; a late task catches up on
  // every missed tick instead of skipping them.
  auto due = std::chrono::steady_clock::now();
  std::uint64_t ticks = 0;
  while (true) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += std::chrono::seconds(1);
    ++ticks;
    if (ticks % kLanRefreshTicks == 0) lan = lan_addresses(port);
    auto info = build_lan_info(ctx->certificates.get(), lan);
    // The State pass goes in slices with the lock let go (and the thread
    // handed to other work) between them, so sessions are never held up for
    // more than one slice however many clients there are.
    std::vector<ConnId> silent;
    std::optional<ConnId> next;
    // Each slice's lines go out (to idle connections, from this thread)
    // once its lock is let go.
    {
      OutboundFlushScope flush(&ctx->flush_helper);
      auto lock = ctx->room_server->lock();
      ctx->room_server->set_lan_info(std::move(info));
      next = ctx->room_server->tick_slice(now_secs(ctx->clock), 0, kTickSliceClients, silent);
    }
    while (next) {
      co_await asio::post(executor, asio::use_awaitable);
      OutboundFlushScope flush(&ctx->flush_helper);
      auto lock = ctx->room_server->lock();
      next = ctx->room_server->tick_slice(now_secs(ctx->clock), *next, kTickSliceClients, silent);
    }
    bool dropped = false;
    if (!silent.empty()) {
      OutboundFlushScope flush(&ctx->flush_helper);
      auto lock = ctx->room_server->lock();
      dropped = ctx->room_server->drop_silent(silent);
    }
    ctx->effects();
    if (dropped) ctx->changed();
  }
}

}  // namespace hostdesk::syncplay
