// The voice switches of the command line and the environment.
#include "lib/voice_switch.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hostdesk::lib {
namespace {

// One call of parse_voice_switch: args and env go in, and the loop at the end of the test compares
// either the outcome or the error text, depending on whether want is set.
struct Case {
  const char* name;
  std::vector<std::string> args;
  // nullopt means that the variable is not set; a text of blanks only has the same outcome,
  // VoiceSwitch::none.
  std::optional<std::string> env;
  // Exactly one of these holds.
  std::optional<VoiceSwitchOutcome> want;
  // Read only in rows without want, and compared as a whole, so a changed wording of the message
  // must be changed here too.
  std::string error;
};

// The fixed start of the message. Each row adds the value as the parser echoes it: trimmed, ASCII
// letters lower-cased, then quoted and escaped, so " Maybe " ends the message as "maybe" in
// quotes.
const std::string kEnvError =
    "CORVANITHHOSTDESK_VOICE must be on or off (voice uses the Syncplay port, no extra port to open); got ";

// The rows fix an order of precedence: two contradicting switches fail even next to --help, help
// comes before a single switch, and a switch comes before the variable. A value such as "nonsense"
// is therefore an error only when no argument has decided already.
TEST(VoiceSwitch, SwitchesThenHelpThenVariable) {
  const VoiceSwitchOutcome help = HelpRequested{};
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, VoiceSwitch::none, ""},
      {"voice", {"--voice"}, std::nullopt, VoiceSwitch::on, ""},
      {"no voice", {"--no-voice"}, std::nullopt, VoiceSwitch::off, ""},
      {"voice twice", {"--voice", "--voice"}, std::nullopt, VoiceSwitch::on, ""},
      {"both",
       {"--no-voice", "--voice"},
       std::nullopt,
       std::nullopt,
       "pass only one of --voice and --no-voice"},
      {"conflict before help",
       {"--voice", "--no-voice", "--help"},
       std::nullopt,
       std::nullopt,
       "pass only one of --voice and --no-voice"},
      {"help then voice", {"--help", "--voice"}, std::nullopt, help, ""},
      {"short help", {"-h"}, "nonsense", help, ""},
      {"help beats a bad variable", {"--help"}, "nonsense", help, ""},
      {"switch wins, variable not checked", {"--voice"}, "nonsense", VoiceSwitch::on, ""},
      {"switch beats the variable", {"--no-voice"}, "on", VoiceSwitch::off, ""},
      {"unknown arguments ignored",
       {"--minimized", "--voice=off", "--VOICE", "-v", "x"},
       std::nullopt,
       VoiceSwitch::none,
       ""},
      {"yes in capitals with blanks", {}, "  YES \t", VoiceSwitch::on, ""},
      {"Off", {}, "Off", VoiceSwitch::off, ""},
      {"unicode blanks trimmed", {}, "\u00A0enabled\u3000", VoiceSwitch::on, ""},
      {"blanks only", {}, "   ", VoiceSwitch::none, ""},
      {"empty", {}, "", VoiceSwitch::none, ""},
      {"bad word", {}, " Maybe ", std::nullopt, kEnvError + "\"maybe\""},
      {"escapes in the echo", {}, "a\"b\\c\x01", std::nullopt, kEnvError + "\"a\\\"b\\\\c\\u{1}\""},
      {"only ASCII lower-cased", {}, "ÖN", std::nullopt, kEnvError + "\"Ön\""},
  };
  // No arguments are passed, so the word in the variable alone decides.
  for (const auto& w : {"1", "on", "yes", "true", "enable", "enabled"}) {
    EXPECT_EQ(parse_voice_switch({}, w).value(), VoiceSwitchOutcome(VoiceSwitch::on)) << w;
  }
  for (const auto& w : {"0", "no", "off", "false", "disable", "disabled"}) {
    EXPECT_EQ(parse_voice_switch({}, w).value(), VoiceSwitchOutcome(VoiceSwitch::off)) << w;
  }
  for (const auto& c : cases) {
    auto got = parse_voice_switch(c.args, c.env);
    if (c.want) {
      // Has to be an ASSERT, since the next line dereferences got. The error text is read only if
      // the assertion fails, which is when there is one.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(VoiceSwitch, HelpTextHasItsSizeAndLines) {
  const auto text = help_text();
  // Size in bytes and number of newlines pin the middle of the text, which the two checks of its
  // start and end do not cover; an edit of the help text has to update both numbers.
  EXPECT_EQ(text.size(), 765u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
  EXPECT_TRUE(text.starts_with("CorvanithHostdesk\n\nVoice chat is relayed"));
  EXPECT_TRUE(text.ends_with("      Keep settings and data in that folder.\n"));
}

TEST(VoiceSwitch, MinimizedFlagMatchesExactly) {
  // The flag must equal a whole argument: a value after it or a single dash is no match.
  EXPECT_TRUE(has_minimized_flag(std::vector<std::string>{"prog", "--voice", "--minimized"}));
  EXPECT_FALSE(has_minimized_flag(std::vector<std::string>{"prog", "--minimized=1", "-minimized"}));
}

}  // namespace
}  // namespace hostdesk::lib
