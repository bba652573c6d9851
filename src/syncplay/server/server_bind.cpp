// Opening the Syncplay port, and the wording of a failure to open it.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "syncplay/server/server.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kLog = "syncplay::server";

// Each step runs only if the one before succeeded, and the first error is returned. On failure the
// acceptor is closed again, so the caller can open the same object for another protocol.
error_code open_listener(Acceptor& a, const tcp::endpoint& ep, bool v6, int backlog) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return ec;
  platform::set_close_on_exec(a.native_handle());
  // Must come before bind. Switching v6_only off lets one socket take IPv4 clients too, whose
  // mapped addresses canonical_peer later converts.
  if (v6) a.set_option(asio::ip::v6_only(false), ec);
  // Also has to precede bind; on POSIX systems it lets a restarted server take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(backlog, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) {
    // A separate code, so closing does not overwrite the error being reported.
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

}  // namespace

// Tries IPv6 with IPv4 on one socket, then IPv4 alone. Whatever made the first attempt fail, even
// a port in use, leads to the second, and the caller sees only the second's error.
std::expected<Acceptor, error_code> bind_dual_stack(asio::any_io_executor ex, std::uint16_t port,
                                                    bool allow_ipv6) {
  Acceptor a(ex);
  if (allow_ipv6) {
    const error_code ec =
        open_listener(a, tcp::endpoint(asio::ip::address_v6::any(), port), true, kBacklogDualStack);
    if (!ec) return a;
    log::debug(kLog, "IPv6 unavailable, listening on IPv4 only", {{"error", ec.message()}});
  } else {
    log::debug(kLog, "IPv6 unavailable, listening on IPv4 only", {{"error", "IPv6 not allowed"}});
  }
  const error_code ec = open_listener(a, tcp::endpoint(asio::ip::address_v4::any(), port), false, kBacklogV4);
  if (ec) return std::unexpected(ec);
  return a;
}

std::string describe_bind_error(std::uint16_t port, const error_code& ec) {
  // The system's text with its code, as the user would look it up.
  const std::string err = fmt::format("{} (os error {})", ec.message(), ec.value());
  // The category is checked as well, because the same number can mean something else in another
  // category.
  if (ec.value() == EADDRINUSE && ec.category() == boost::system::system_category())
    return fmt::format(
        "EADDRINUSE: Syncplay port {} is already in use. Voice uses this same port, so there is no extra "
        "voice port to "
        "open. Stop the other program or pick another port. ({})",
        port, err);
  return fmt::format(
      "failed to bind Syncplay port {}: {} (kind {}). Voice uses this same port; no extra voice port is "
      "opened.",
      port, err, platform::fs::kind_name(platform::fs::kind_of(ec)));
}

}  // namespace hostdesk::syncplay
