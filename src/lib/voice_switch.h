#pragma once
// The command line and the voice environment variable, read before anything
// else starts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace hostdesk::lib {

// The voice choice made outside the settings file.
enum class VoiceSwitch : std::uint8_t { none, on, off };

struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

// Help, or a voice choice; a failure is the Result's error text.
using VoiceSwitchOutcome = std::variant<HelpRequested, VoiceSwitch>;

inline constexpr std::string_view kVoiceVariable = "CORVANITHHOSTDESK_VOICE";

// `args` are the command-line arguments without the program name; `env` is
// the value of CORVANITHHOSTDESK_VOICE (none when unset or not UTF-8).
// "--voice" after "--no-voice" (or the reverse) fails at once; then help wins;
// then a switch; then the variable's word (trimmed, ASCII lower-cased).
// Unknown arguments are ignored.
Result<VoiceSwitchOutcome> parse_voice_switch(std::span<const std::string> args,
                                              const std::optional<std::string>& env);

// True when any process argument (program name included) is "--minimized".
bool has_minimized_flag(std::span<const std::string> argv);

// The text "--help" prints (without the extra line feed that follows it).
std::string_view help_text();

}  // namespace hostdesk::lib
