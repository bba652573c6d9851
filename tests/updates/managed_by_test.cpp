// The install channel: SNAP first, then the marker file's word.

#include "updates/managed_by.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "updates/update_state.h"

namespace hostdesk::test {
namespace {

// Gives `detect_managed_by` a made-up environment and a marker file, then checks what
// `managed_message` and `UpdateState` make of a channel. The marker's word is trimmed and
// lower-cased; letters, digits and dashes up to 32 bytes are kept. Other readable text becomes
// "package-manager", so the copy still counts as managed, while a missing file or one that is not
// UTF-8 gives no channel.
TEST(ManagedBy, ChannelFromEnvironmentAndMarker) {
  struct Case {
    const char* what;
    bool snap;
    std::optional<std::string> marker;  // none: no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", false, std::nullopt, std::nullopt},
      {"SNAP set wins over the file", true, std::string("flatpak"), std::string("snap")},
      {"one word in capitals with blanks", false, std::string("  APT\n"), std::string("apt")},
      {"word with digits and dash", false, std::string("pkg-2"), std::string("pkg-2")},
      {"inner blank", false, std::string("my pkg"), std::string("package-manager")},
      {"other character", false, std::string("apt!"), std::string("package-manager")},
      {"more than 32 bytes", false, std::string(33, 'a'), std::string("package-manager")},
      {"exactly 32 bytes", false, std::string(32, 'a'), std::string(32, 'a')},
      {"empty after trimming", false, std::string(" \n"), std::string("package-manager")},
      {"not UTF-8", false, std::string("\xff\xfe"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so a marker of the case before cannot answer for one without a
    // file.
    Sandbox box(false);
    const auto marker = box.path("managed-by");
    if (c.marker) box.write("managed-by", *c.marker);
    // Stands in for the process environment, so a SNAP variable set where the tests run has no
    // effect.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == updates::kSnapVariable && c.snap) return std::string();  // empty still counts
      return std::nullopt;
    };
    EXPECT_EQ(updates::detect_managed_by(env, marker), c.expected);
  }
}

TEST(ManagedBy, MessagesAndIdleState) {
  EXPECT_EQ(updates::managed_message(std::nullopt), std::nullopt);
  EXPECT_EQ(updates::managed_message(std::string("snap")), "This copy is updated by the Snap Store");
  EXPECT_EQ(updates::managed_message(std::string("microsoft-store")),
            "This copy is updated by the Microsoft Store");
  // "apt" has no sentence of its own and gets the general one.
  EXPECT_EQ(updates::managed_message(std::string("apt")), "This copy is updated by your package manager");

  updates::UpdateState managed(updates::PackageKind::deb, std::string("apt"), {});
  const auto st = managed.status();
  // Being managed is no error: the phase stays idle and the two flags below carry the news.
  EXPECT_EQ(st.phase, "idle");
  EXPECT_FALSE(st.supported);
  EXPECT_FALSE(st.unattended);
  EXPECT_EQ(st.managed_by, "apt");
  // The package kind alone does not stop self-updating: without a channel even `unknown` is
  // supported.
  const auto own = updates::UpdateState(updates::PackageKind::unknown, std::nullopt, {}).status();
  EXPECT_TRUE(own.supported);
  EXPECT_TRUE(own.unattended);
}

}  // namespace
}  // namespace hostdesk::test
