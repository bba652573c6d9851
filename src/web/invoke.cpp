/*
 * Runs a command posted by the browser and answers in JSON. invoke checks the session, the
 * "x-cvhd" header and the body; dispatch then finds the command in the table, checks its arguments
 * and waits for the answer of the command body. Failures travel as text in a Result and leave as a
 * JSON string with status 422, while a body that does not parse gets 400.
 */
#include "web/invoke.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

#include "commands/dispatch.h"
#include "platform/json.h"
#include "platform/runtime/channels.h"
#include "web/auth.h"

namespace hostdesk::web {

namespace http = platform::http;
using nlohmann::json;

namespace {

// Gives lookup something lasting to refer to when a key is missing.
const json kNull;

// The result refers into args or to kNull, so it must not outlive args. Arguments that are no
// object, such as an array or null, act as if every key were missing.
const json& lookup(const json& args, std::string_view key) {
  if (!args.is_object()) return kNull;
  auto it = args.find(key);
  return it == args.end() ? kNull : *it;
}

std::string invalid(std::string_view key, std::string_view reason) {
  return fmt::format("invalid `{}`: {}", key, reason);
}

// Checks every argument of the command's table row with this road's readers,
// in table order; the first failure is the command's failure.
Result<void> check_args(const commands::CommandSpec& spec, const json& args) {
  for (const auto& arg : spec.args) {
    Result<void> r;
    switch (arg.kind) {
      case commands::ArgKind::text:
        if (auto v = invoke_arg_str(args, arg.key); !v) r = fail(v.error());
        break;
      case commands::ArgKind::optional_text:
        // This reader looks up "token" itself and takes no key from the row, as the settings
        // reader does with "settings".
        if (auto v = invoke_arg_token(args); !v) r = fail(v.error());
        break;
      case commands::ArgKind::boolean:
        if (auto v = invoke_arg_bool(args, arg.key); !v) r = fail(v.error());
        break;
      case commands::ArgKind::u32:
        if (auto v = invoke_arg_number(args, arg.key); !v) r = fail(v.error());
        break;
      case commands::ArgKind::settings:
        if (auto v = invoke_arg_settings(args); !v) r = fail(v.error());
        break;
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<std::string> invoke_arg_str(const json& args, std::string_view key) {
  const json& v = lookup(args, key);
  if (!v.is_string()) return fail(invalid(key, commands::type_mismatch(v, "a string")));
  return v.get<std::string>();
}

Result<bool> invoke_arg_bool(const json& args, std::string_view key) {
  const json& v = lookup(args, key);
  if (!v.is_boolean()) return fail(invalid(key, commands::type_mismatch(v, "a boolean")));
  return v.get<bool>();
}

Result<std::uint32_t> invoke_arg_number(const json& args, std::string_view key) {
  const json& v = lookup(args, key);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Must come before the signed test, since is_number_integer is also true for unsigned values and
  // reading a huge one as int64 would change it. 4294967295 passes, 4294967296 fails.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > kMax) return fail(invalid(key, commands::value_mismatch(v, "u32")));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax)
      return fail(invalid(key, commands::value_mismatch(v, "u32")));
    return static_cast<std::uint32_t>(n);
  }
  // Fractional numbers end here too, even whole ones such as 5.0, because the JSON library keeps
  // them as floating point.
  return fail(invalid(key, commands::type_mismatch(v, "u32")));
}

Result<std::optional<std::string>> invoke_arg_token(const json& args) {
  const json& v = lookup(args, "token");
  // A missing key and an explicit null both mean no token, which is a success and not a failure.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid("token", commands::type_mismatch(v, "a string")));
  return std::optional<std::string>(v.get<std::string>());
}

Result<config::Settings> invoke_arg_settings(const json& args) {
  auto s = config::Settings::deserialize(lookup(args, "settings"));
  if (!s) return fail(invalid("settings", s.error()));
  return s;
}

http::Response json_error_response(std::string_view text) {
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD; the default handler would
  // throw.
  return http::json(0, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

platform::Task<Result<json>> dispatch(const PanelHandle& handle, const std::string& command,
                                      const json& args) {
  const auto* spec = commands::find_command(command);
  // A command that exists but is not open to the browser gets the same text as one that does not
  // exist.
  if (spec == nullptr || !spec->browser) co_return fail(fmt::format("unknown command `{}`", command));
  if (auto ok = check_args(*spec, args); !ok) co_return fail(ok.error());
  if (handle.commands == nullptr) co_return fail(commands::not_found_text(command));

  // The body answers once, from any thread; the request waits for it here.
  auto [tx, rx] = platform::oneshot<std::pair<bool, std::string>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  auto sender_mutex = std::make_shared<std::mutex>();
  commands::Reply reply([sender, sender_mutex](bool ok, std::string text) {
    // Keeps answers arriving on different threads from using the sender at the same time.
    std::lock_guard lock(*sender_mutex);
    sender->send({ok, std::move(text)});
  });
  platform::shell::Invoke call;
  call.command = command;
  // The call carries the JSON arguments as they came; check_args has tested them but keeps no
  // converted values.
  call.args = args;
  handle.commands->invoke(std::move(call), std::move(reply));
  auto answer = co_await rx.wait();
  if (!answer) co_return fail(std::string("the command ended without an answer"));
  if (!answer->first) co_return fail(std::move(answer->second));
  // Read back as a value so every object's members come out in key order.
  auto value = platform::json::parse(answer->second);
  // An answer that is not valid JSON counts as a failure of the command, even though the body
  // reported success.
  if (!value) co_return fail(value.error());
  co_return std::move(*value);
}

platform::Task<http::Response> invoke(const PanelHandle& handle, const http::Request& req) {
  if (!has_session(req.headers)) co_return http::bare(401);
  // Presence is enough, the value is not read. Browsers let a page of another origin add such a
  // header only after a preflight request.
  if (!req.headers.has("x-cvhd")) co_return http::bare(403);
  json args;
  // An empty body leaves args null, so commands without arguments still run and required ones fail
  // as missing.
  if (!req.body.empty()) {
    auto parsed = platform::json::parse(req.body);
    if (!parsed) {
      auto r = json_error_response(parsed.error());
      r.status = 400;
      co_return r;
    }
    args = std::move(*parsed);
  }
  // dispatch holds the command by reference across its own waits; the temporary string lives until
  // this whole co_await expression ends, so it stays valid.
  auto result = co_await dispatch(handle, std::string(req.param("command")), args);
  if (!result) {
    auto r = json_error_response(result.error());
    r.status = 422;
    co_return r;
  }
  co_return http::json(200, platform::json::dump(*result));
}

}  // namespace hostdesk::web
