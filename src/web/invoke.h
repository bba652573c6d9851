#pragma once
// The panel's command endpoint, POST /api/invoke/{command}: session and
// header checks, the body read as the arguments, the browser road's argument
// readers and error texts, and replies written with every object's members
// in ascending key order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/http/message.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "web/hub.h"

namespace hostdesk::web {

platform::Task<platform::http::Response> invoke(const PanelHandle& handle,
                                                const platform::http::Request& req);

// Runs one served command with its arguments; the reply as a JSON value
// (ascending key order) or the failure text.
platform::Task<Result<nlohmann::json>> dispatch(const PanelHandle& handle, const std::string& command,
                                                const nlohmann::json& args);

// A JSON-string body with "application/json"; the caller sets the status.
platform::http::Response json_error_response(std::string_view text);

// Argument readers of this road: a missing key reads as null; failures read
// "invalid `KEY`: REASON".
Result<std::string> invoke_arg_str(const nlohmann::json& args, std::string_view key);
Result<bool> invoke_arg_bool(const nlohmann::json& args, std::string_view key);
Result<std::uint32_t> invoke_arg_number(const nlohmann::json& args, std::string_view key);
Result<std::optional<std::string>> invoke_arg_token(const nlohmann::json& args);
Result<config::Settings> invoke_arg_settings(const nlohmann::json& args);

}  // namespace hostdesk::web
