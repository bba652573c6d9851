/*
 * Settles the voice choice from the arguments and one environment value, without reading the
 * environment or printing anything itself. All arguments are scanned before an answer is chosen,
 * so a contradiction is reported even next to a help request. The variable is looked at last and
 * only when no switch decided.
 */
#include "lib/voice_switch.h"

#include <fmt/format.h>

#include <array>

#include "platform/debug_text.h"
#include "secrets/unicode_space.h"

namespace hostdesk::lib {

namespace {

constexpr std::string_view kHelp =
    "CorvanithHostdesk\n"
    "\n"
    "Voice chat is relayed on the Syncplay port (default 8999). There is no extra\n"
    "voice port to open. The Voice page in the app sets the same switch, plus the\n"
    "seats, bitrate, packet size, speaking-update limit, FEC, DTX, and logging.\n"
    "\n"
    "  --voice       Turn voice chat on and save that setting\n"
    "  --no-voice    Turn voice chat off and save that setting. Clients are told\n"
    "                \"voice disabled on this server\"\n"
    "  --minimized   Start in the tray\n"
    "  --help        Show this help\n"
    "\n"
    "  CORVANITHHOSTDESK_VOICE=on|off|true|false|1|0\n"
    "      Same switch as --voice / --no-voice. The flag wins when both are set.\n"
    "      Voice still uses the Syncplay port, no extra port to open.\n"
    "\n"
    "  CORVANITHHOSTDESK_HOME=<folder>\n"
    "      Keep settings and data in that folder.\n";

// The words are lower case because the input is lowered before the exact comparison. Both lists
// must keep the length that one_of takes; adding a word means changing all three.
constexpr std::array<std::string_view, 6> kOnWords = {"1", "on", "yes", "true", "enable", "enabled"};
constexpr std::array<std::string_view, 6> kOffWords = {"0", "no", "off", "false", "disable", "disabled"};

bool one_of(std::string_view w, const std::array<std::string_view, 6>& words) {
  for (auto x : words) {
    if (x == w) return true;
  }
  return false;
}

}  // namespace

std::string_view help_text() { return kHelp; }

Result<VoiceSwitchOutcome> parse_voice_switch(std::span<const std::string> args,
                                              const std::optional<std::string>& env) {
  bool help = false;
  VoiceSwitch flag = VoiceSwitch::none;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--voice" || a == "--no-voice") {
      const VoiceSwitch v = a == "--voice" ? VoiceSwitch::on : VoiceSwitch::off;
      // Repeating the same switch is fine; only opposite ones fail, so "--help --voice --no-voice"
      // gives the error and not the help.
      if (flag != VoiceSwitch::none && flag != v) return fail("pass only one of --voice and --no-voice");
      flag = v;
    }
  }
  if (help) return HelpRequested{};
  // Returns before the variable is checked: "--voice" with the variable set to "maybe" gives on,
  // not an error.
  if (flag != VoiceSwitch::none) return flag;
  if (!env) return VoiceSwitch::none;
  std::string word(secrets::trim_space(*env));
  for (auto& c : word) {
    // Only ASCII letters change, whatever the locale: " Yes " is trimmed to "Yes", becomes "yes"
    // and means on.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A variable that is empty or only spaces counts as unset, not as a bad value.
  if (word.empty()) return VoiceSwitch::none;
  if (one_of(word, kOnWords)) return VoiceSwitch::on;
  if (one_of(word, kOffWords)) return VoiceSwitch::off;
  return fail(
      fmt::format("CORVANITHHOSTDESK_VOICE must be on or off (voice uses the Syncplay port, no extra port to "
                  "open); got {}",
                  platform::debug_quoted(word)));
}

bool has_minimized_flag(std::span<const std::string> argv) {
  for (const auto& a : argv) {
    // Only the exact text counts; "--minimized=1" does not.
    if (a == "--minimized") return true;
  }
  return false;
}

}  // namespace hostdesk::lib
