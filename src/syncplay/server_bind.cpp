// Opening the Syncplay port, and the wording of a failure to open it.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>

#include "logging/log.h"
#include "syncplay/server.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kLog = "syncplay::server";

// Each step runs only while `ec` is clear, so the first failure is the one returned. On failure
// the acceptor is closed again, which lets bind_dual_stack open the same object a second time for
// IPv4; opening one that is still open would fail.
error_code open_listener(Acceptor& a, const tcp::endpoint& ep, bool v6, int backlog) {
  error_code ec;
  a.open(ep.protocol(), ec);  // Asio opens with close-on-exec
  if (ec) return ec;
  // Has to come before bind: with the option off, the IPv6 socket also takes IPv4 clients, as
  // mapped addresses, so one listener serves both.
  if (v6) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(backlog, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) {
    // A separate variable, so that closing does not overwrite the error that is returned.
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

}  // namespace

// Any error on the IPv6 attempt, not just a system without IPv6, leads to the IPv4 attempt. The
// first error is then only logged, and the caller gets the second one if IPv4 fails as well.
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

// Gives a fixed name for an error, for use in messages. Only the system and generic categories
// hold errno values, so others are sorted out before the switch: Asio's eof has the value 2 in its
// own category, which on Linux would otherwise read as ENOENT and give "NotFound".
std::string io_error_kind(const error_code& ec) {
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    if (ec == asio::error::eof) return "UnexpectedEof";
    return "Other";
  }
  switch (ec.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    // On Linux EWOULDBLOCK is the same number, so this case covers both; a second label would not
    // compile there.
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    case EMFILE:
    case ENFILE:
      return "TooManyOpenFiles";
    case EIO:
      return "InputOutputError";
    // Also reached by a value of 0, so a success code gets this name too.
    default:
      return "Uncategorized";
  }
}

// Builds the user's message for a failed bind_dual_stack. A port in use gets its own text with
// advice; everything else gets the general text with the name from io_error_kind. On Linux the
// detail for a taken port ends in "(os error 98)".
std::string describe_bind_error(std::uint16_t port, const error_code& ec) {
  // The system's text with its code, as the user would look it up.
  const std::string err = fmt::format("{} (os error {})", ec.message(), ec.value());
  // The number alone is not enough, since another category may use it for something else. An equal
  // value in the generic category takes the general text below, with the kind "AddrInUse".
  if (ec.value() == EADDRINUSE && ec.category() == boost::system::system_category())
    return fmt::format(
        "EADDRINUSE: Syncplay port {} is already in use. Voice uses this same port, so there is no extra "
        "voice port to "
        "open. Stop the other program or pick another port. ({})",
        port, err);
  return fmt::format(
      "failed to bind Syncplay port {}: {} (kind {}). Voice uses this same port; no extra voice port is "
      "opened.",
      port, err, io_error_kind(ec));
}

}  // namespace hostdesk::syncplay
