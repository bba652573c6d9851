// What the real program hands its children, and its own sockets' flags. The
// program is started holding two descriptors of the test's that nothing
// closed (a listening socket and a file, as any launcher may leave): the
// opener's child, the web view's processes and every other child must get
// neither, nor any socket of the program's; and each TCP socket the program
// opened itself (its listeners and the connections they accepted) is
// close-on-exec, so that no library's child gets it either.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/fd_report.h"
#include "support/pebble_peer.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A TCP connection from the test to a port on 127.0.0.1, held open.
struct Connection {
  explicit Connection(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

TEST(ProgramDescriptors, ChildrenGetNothingOfTheProgramsAndItsSocketsAreCloseOnExec) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  LeakedDescriptors leak;
  const auto leaked = open_descriptors(static_cast<int>(::getpid()));
  const std::string leaked_socket = leaked.at(leak.socket());
  const nlohmann::json settings = {{"syncplay", {{"enabled", true}, {"port", free_loopback_port()}}},
                                   {"browser", {{"enabled", true}}}};
  session.box().write("app/config/settings.json", settings.dump());
  Child app = session.spawn({HOSTDESK_EXE_PATH, "--minimized"});
  const int pid = app.pid();
  ASSERT_TRUE(wait_for([&] { return tray_row(session, "Open in Browser").has_value(); }, 60s))
      << Sandbox::read(session.programs_log());
  ASSERT_EQ(open_descriptors(pid).count(leak.socket()), 1u)
      << "the program was started holding the test's socket";

  // The program's own listeners (the panel's and the Syncplay port), each
  // with a connection it accepted.
  const auto listeners = [&] {
    std::set<std::uint16_t> ports;
    const auto sockets = tcp_sockets(pid);
    for (const auto& [fd, target] : open_descriptors(pid)) {
      const auto it = sockets.find(target);
      if (it != sockets.end() && it->second.listening && target != leaked_socket)
        ports.insert(it->second.local_port);
    }
    return ports;
  };
  ASSERT_TRUE(wait_for([&] { return listeners().size() >= 2; }, 30s));
  std::vector<std::unique_ptr<Connection>> held;
  for (const auto port : listeners()) {
    held.push_back(std::make_unique<Connection>(port));
    ASSERT_GE(held.back()->fd, 0) << port;
  }
  const auto own_sockets = [&] {
    std::map<int, std::string> out;
    const auto sockets = tcp_sockets(pid);
    for (const auto& [fd, target] : open_descriptors(pid))
      if (sockets.contains(target) && target != leaked_socket) out[fd] = target;
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return own_sockets().size() >= 2 * held.size(); }, 10s));
  for (const auto& [fd, target] : own_sockets()) EXPECT_TRUE(close_on_exec(pid, fd)) << fd << " " << target;

  // The opener's child.
  ASSERT_TRUE(tray_click(session, "Open in Browser"));
  ASSERT_TRUE(wait_for([&] { return !session.opened().empty(); }, 20s));
  EXPECT_EQ(reported_fds(session.opener_fds()), kStandardStreamsOnly);

  // Every child of the program still running (the web view's processes):
  // none holds the test's descriptors or a socket of the program's.
  std::set<std::string> forbidden = {leaked_socket, leaked.at(leak.file())};
  for (const auto& [fd, target] : own_sockets()) forbidden.insert(target);
  const auto children = children_of(pid);
  for (const int child : children) {
    for (const auto& [fd, target] : open_descriptors(child)) {
      if (fd <= 2) continue;
      EXPECT_FALSE(forbidden.contains(target)) << "child " << child << " holds " << fd << " -> " << target;
    }
  }

  ASSERT_TRUE(tray_click(session, "Quit"));
  EXPECT_EQ(app.wait(60s), 0);
}

}  // namespace
}  // namespace hostdesk::test
