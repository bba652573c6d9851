// Texts a peer chose, cut for log lines.
#include "logging/peer_text.h"

#include <gtest/gtest.h>

namespace hostdesk::log {
namespace {

TEST(PeerText, CutsToWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";        // two bytes
  const std::string emoji = "\xF0\x9F\x8E\xAC";  // four bytes
  std::string mixed;
  for (int i = 0; i < 150; ++i) mixed += e_acute + emoji;  // 300 characters
  std::string expected_mixed;
  for (int i = 0; i < 100; ++i) expected_mixed += e_acute + emoji;
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"alice", "alice"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {std::string(60'000, 'k'), std::string(200, 'k')},
      {mixed, expected_mixed},
      {std::string(199, 'a') + emoji + "b", std::string(199, 'a') + emoji},
      // Invalid text is cut all the same; a continuation byte goes with the
      // character before it (the sinks mend invalid sequences later).
      {"\x80" + std::string(300, 'a'), "\x80" + std::string(200, 'a')},
      {std::string(250, '\xFF'), std::string(200, '\xFF')},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace hostdesk::log
