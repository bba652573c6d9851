#pragma once
// The command table of the user interface and the window's dispatch: every
// command's name, arguments (key and kind, in reading order), how the window
// runs it and whether the browser panel serves it; the argument readers with
// their error texts; and a small registry of command bodies.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.h"
#include "platform/shell/shell.h"

namespace hostdesk::commands {

enum class Runs : std::uint8_t { at_once, own_task };
enum class ArgKind : std::uint8_t { text, optional_text, boolean, u32, settings };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Runs runs;
  bool browser;  // served by the browser panel's command endpoint
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup; nullptr for a name not in the table.
const CommandSpec* find_command(std::string_view name);

std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The arguments of one call, read by the table's rules. Every error comes back
// as the whole rejection text ("invalid args `key` for command `cmd`: ...").
class Args {
 public:
  Args(std::string command, nlohmann::json args, bool bytes_payload = false);

  const std::string& command() const { return command_; }
  Result<std::string> text(std::string_view key) const;
  // Missing and null are both no value.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  // A required value of any JSON type, for readers of records (the settings
  // record): they report their own mismatch through invalid().
  Result<nlohmann::json> value(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  Result<const nlohmann::json*> lookup(std::string_view key) const;

  std::string command_;
  nlohmann::json args_;
  bool bytes_payload_;
};

// How a JSON reader words a value of the wrong type or range:
// "invalid type: string \"on\", expected a boolean".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);
std::string value_mismatch(const nlohmann::json& found, std::string_view expected);

using Reply = platform::shell::Reply;
// A command body: reads its arguments, does its work and answers once (at
// once or later, from any thread).
using Body = std::function<void(const Args& args, Reply reply)>;

// The window's dispatch. Bodies are registered by name (only names of the
// table); calls are dispatched on the thread that delivers them: commands that
// run at once are answered before invoke() returns, the others are handed to
// the task runner with their arguments and reply. Registration and dispatch
// happen on the shell's main thread.
class Dispatcher {
 public:
  using TaskRunner = std::function<void(std::function<void()>)>;
  explicit Dispatcher(TaskRunner run_task);

  // Fails for a name that is not in the table. A later registration replaces
  // an earlier one.
  Result<void> add(std::string_view name, Body body);
  bool has(std::string_view name) const;
  void set_task_runner(TaskRunner run_task) { run_task_ = std::move(run_task); }

  void invoke(platform::shell::Invoke call, Reply reply) const;

 private:
  TaskRunner run_task_;
  std::unordered_map<std::string_view, Body> bodies_;
};

}  // namespace hostdesk::commands
