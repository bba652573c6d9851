/*
 * Turns traffic between the embedded page and the program into text and back. The injected script
 * posts JSON messages, which the parser sorts into ready, clipboard and invoke; the answer to an
 * invoke returns as an envelope whose keys the script reads. Events go the other way: the queue
 * holds them until the page is ready, then each is wrapped as a call to the script's _emit. Asset
 * lookup and the content policy serve the page's own files.
 */
#include "platform/shell/page_bridge.h"

#include <utility>

#include "platform/ui_assets.h"

namespace hostdesk::platform::shell {

namespace {

// Kept small and dependency-free: it runs before any page script.
constexpr std::string_view kBridgeScript = R"js((function () {
  "use strict";
  if (window.__hostdesk) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.hostdesk;
  if (!bridge) return;
  var listeners = new Map();
  var readySent = false;
  function post(message) {
    return bridge.postMessage(JSON.stringify(message));
  }
  function ready() {
    if (readySent) return;
    readySent = true;
    post({ kind: "ready" });
  }
  var api = Object.freeze({
    isWindow: true,
    invoke: function (cmd, args) {
      var message = { kind: "invoke", cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = true;
      } else {
        message.args = args === undefined ? {} : args;
      }
      var sent;
      try {
        sent = post(message);
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return sent.then(function (text) {
        var answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen: function (event, callback) {
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(callback);
      // Listeners added in the same turn all see the first event.
      if (!readySent) Promise.resolve().then(ready);
      return function () {
        set.delete(callback);
      };
    },
    ready: ready,
    writeText: function (text) {
      return post({ kind: "clipboard", text: String(text) }).then(function () {});
    },
    _emit: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      set.forEach(function (callback) {
        try {
          callback(payload);
        } catch (e) {
          console.error(e);
        }
      });
    }
  });
  window.__hostdesk = api;
  window.__CVHD_BRIDGE__ = api;
  window.__CVHD_WINDOW__ = true;
})();
)js";

}  // namespace

// The script spells the handler name itself, so it must change together with kBridgeHandler. It
// returns early when that handler is absent or the bridge is already defined.
std::string_view bridge_script() { return kBridgeScript; }

Result<PageMessage> parse_page_message(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value and is reported as a
  // failure like any other malformed message.
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return fail("the bridge message is not a JSON object");
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return fail("the bridge message has no kind");
  if (*kind == "ready") return PageMessage(ReadyMessage{});
  if (*kind == "clipboard") {
    auto text = msg.find("text");
    if (text == msg.end() || !text->is_string()) return fail("the clipboard message holds no text");
    return PageMessage(ClipboardMessage{text->get<std::string>()});
  }
  if (*kind != "invoke") return fail("unknown bridge message kind");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return fail("the bridge message names no command");
  Invoke call;
  call.command = cmd->get<std::string>();
  // A true "bytes" flag wins over "args": the arguments become null and the handler sees
  // bytes_payload instead.
  if (auto b = msg.find("bytes"); b != msg.end() && b->is_boolean() && b->get<bool>()) {
    call.bytes_payload = true;
    call.args = nullptr;
  } else if (auto a = msg.find("args"); a != msg.end()) {
    // Without "args" the call keeps the empty object Invoke starts with.
    call.args = std::move(*a);
  }
  return PageMessage(std::move(call));
}

// A success splices the text in unparsed, so it must already be valid JSON: null gives
// {"ok":true,"value":null}. An error is plain text and gets quoted here.
std::string reply_envelope(bool ok, std::string_view text) {
  std::string out;
  if (ok) {
    out.reserve(text.size() + 24);
    out += R"({"ok":true,"value":)";
    out += text;
    out += '}';
  } else {
    out = R"({"ok":false,"error":)";
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  return out;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload travels as a string literal and is parsed by the page, so a
  // payload can never be read as code.
  const auto quote = [](std::string_view s) {
    // Invalid UTF-8 is replaced; the default error handler would throw.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "window.__hostdesk && window.__hostdesk._emit(";
  out += quote(event);
  out += ", JSON.parse(";
  out += quote(payload_json);
  out += "));";
  return out;
}

// At 512 waiting events the next one pushes out the oldest, so a page that never reports ready
// cannot grow the queue without bound.
std::optional<PageEvent> EventQueue::push(PageEvent event) {
  if (ready_) return event;
  if (queue_.size() >= kMaxQueuedEvents) queue_.pop_front();
  queue_.push_back(std::move(event));
  return std::nullopt;
}

// Later pushes bypass the queue, so the caller keeps the order by delivering the returned events
// first.
std::deque<PageEvent> EventQueue::mark_ready() {
  ready_ = true;
  return std::exchange(queue_, {});
}

SchemeAnswer resolve_asset(std::string_view path) {
  // The lookup goes by path alone: "/app.js?v=2" is looked up as "/app.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const auto* asset = ui_assets::find(path);
  if (asset == nullptr) {
    // A client-side route (no file extension) gets the page itself.
    auto last = path.substr(path.rfind('/') + 1);
    // "/settings/users" ends in "users" and gets the page, while "/missing.js" has a dot and stays
    // a 404. In a path without a slash, npos + 1 wraps to 0 and the whole path is tested.
    if (last.find('.') == std::string_view::npos) asset = ui_assets::find("/index.html");
  }
  if (asset == nullptr) return {404, "text/plain; charset=utf-8", "Not found"};
  // The answer holds views, not copies, so the asset data must outlive it.
  return {200, asset->mime, asset->body};
}

std::string_view content_security_policy() {
  // The adjacent literals join into one header value, so a piece that is followed by another must
  // end with its own separator and space.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; "
         "base-uri 'self'; frame-ancestors 'none'";
}

}  // namespace hostdesk::platform::shell
