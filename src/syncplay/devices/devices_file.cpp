/*
 * Turns the device list's JSON text into a DeviceFile and back. During parsing a tracker watches
 * the events for repeated members, and parse_device_file then reads the server texts and the
 * devices from the finished tree. A fault outside the device entries fails the whole parse, while
 * a bad entry goes to the skipped list with its index, its reason and, if readable, its
 * fingerprint, and the other entries still load.
 */
#include "syncplay/devices/devices_file.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace hostdesk::syncplay::devices {
namespace {

using nlohmann::json;

// An entry lacking one of these is skipped. Other members are tolerated but not kept, so a save of
// the parsed list drops them.
constexpr std::string_view kDeviceKeys[] = {"fingerprint", "publicKey", "name",
                                            "approvedAt",  "lastSeen",  "lastUsername"};

// nlohmann keeps the last of two equal keys without a word, so duplicates are
// caught while parsing. A duplicate inside one device entry spoils only that
// entry; anywhere else it spoils the document.
class DuplicateTracker {
 public:
  bool on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Counted before the push, because the new container is itself an element of the array
        // around it.
        note_element();
        stack_.push_back(Frame{event == json::parse_event_t::object_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack_.empty()) {
          Frame& top = stack_.back();
          std::string key = parsed.get<std::string>();
          if (!top.keys.insert(key).second) record_duplicate(key);
          top.current_key = std::move(key);
        }
        break;
      case json::parse_event_t::value:
        note_element();
        break;
    }
    // True tells the parser to keep the element; the tracker only observes.
    return true;
  }

  const std::optional<std::string>& document_error() const { return document_error_; }
  const std::map<std::size_t, std::string>& entry_errors() const { return entry_errors_; }

 private:
  // One open object or array: keys and current_key serve objects, next_index counts the elements
  // an array has begun.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string current_key;
    std::size_t next_index = 0;
  };

  void note_element() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().next_index;
  }

  void record_duplicate(const std::string& key) {
    // The stack holds the root, the devices array and the entry, in that order, so a duplicate in
    // an object nested deeper inside an entry also counts against that entry.
    const bool in_entry =
        stack_.size() >= 3 && stack_[0].object && stack_[0].current_key == "devices" && !stack_[1].object;
    if (in_entry) {
      // The open entry is already counted, so the first one has next_index 1 and is filed under 0,
      // its index in the parsed array. try_emplace keeps the first duplicate found.
      entry_errors_.try_emplace(stack_[1].next_index - 1, fmt::format("member \"{}\" given twice", key));
    } else if (!document_error_) {
      document_error_ = fmt::format("member \"{}\" given twice", key);
    }
  }

  std::vector<Frame> stack_;
  std::optional<std::string> document_error_;
  std::map<std::size_t, std::string> entry_errors_;
};

Result<std::string> optional_text(const json& root, const char* key) {
  auto it = root.find(key);
  // An absent member reads as empty text; only a wrong type is an error.
  if (it == root.end()) return std::string();
  if (!it->is_string()) return fail(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

Result<ApprovedDevice> read_device(const json& entry) {
  if (!entry.is_object()) return fail("entry is not an object");
  for (std::string_view key : kDeviceKeys) {
    if (!entry.contains(key)) return fail(fmt::format("missing member \"{}\"", key));
  }
  ApprovedDevice d;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    const json& v = entry.at(key);
    if (!v.is_string()) return fail(fmt::format("\"{}\" must be a string", key));
    out = v.get<std::string>();
    return {};
  };
  auto time = [&](const char* key, std::uint64_t& out) -> Result<void> {
    const json& v = entry.at(key);
    // Refuses -1 and 1.5, and also integers too large for 64 bits, which the parser stores as
    // floating point.
    if (!v.is_number_unsigned()) return fail(fmt::format("\"{}\" must be a non-negative integer", key));
    out = v.get<std::uint64_t>();
    return {};
  };
  // The list is built in full before the loop starts, so all six reads run and the first failure
  // in this order is reported. at() cannot throw here, as the members were checked above.
  for (auto r : {text("fingerprint", d.fingerprint), text("publicKey", d.public_key), text("name", d.name),
                 time("approvedAt", d.approved_at), time("lastSeen", d.last_seen),
                 text("lastUsername", d.last_username)}) {
    if (!r) return std::unexpected(r.error());
  }
  return d;
}

}  // namespace

Result<ParsedDeviceFile> parse_device_file(std::string_view text) {
  DuplicateTracker tracker;
  json root;
  try {
    root = json::parse(text.begin(), text.end(), [&tracker](int, json::parse_event_t event, json& parsed) {
      return tracker.on_event(event, parsed);
    });
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (tracker.document_error()) return fail(*tracker.document_error());
  if (!root.is_object()) return fail("the device list is not a JSON object");

  ParsedDeviceFile out;
  auto server_id = optional_text(root, "serverId");
  if (!server_id) return std::unexpected(server_id.error());
  auto room_salt = optional_text(root, "roomSalt");
  if (!room_salt) return std::unexpected(room_salt.error());
  out.file.server_id = std::move(*server_id);
  out.file.room_salt = std::move(*room_salt);

  auto devices = root.find("devices");
  // No member means an empty list, but one of another type, even null, fails the file.
  if (devices == root.end()) return out;
  if (!devices->is_array()) return fail("\"devices\" must be an array");
  const auto& entry_errors = tracker.entry_errors();
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const json& entry = (*devices)[i];
    // Read apart from read_device so that a skipped entry can still be identified; it stays empty
    // if missing or not a string.
    std::string fingerprint;
    if (entry.is_object()) {
      auto fp = entry.find("fingerprint");
      if (fp != entry.end() && fp->is_string()) fingerprint = fp->get<std::string>();
    }
    // Has to come before read_device, which sees only the surviving value and could accept the
    // entry.
    if (auto dup = entry_errors.find(i); dup != entry_errors.end()) {
      // The index is the position in the file, which differs from positions in out.file.devices
      // once an entry has been skipped.
      out.skipped.push_back({i, fingerprint, dup->second});
      continue;
    }
    auto device = read_device(entry);
    if (!device) {
      out.skipped.push_back({i, fingerprint, device.error()});
      continue;
    }
    out.file.devices.push_back(std::move(*device));
  }
  return out;
}

std::string serialize_device_file(const DeviceFile& file) {
  // ordered_json writes members in the order they are set here; plain json would sort them by
  // name.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const ApprovedDevice& d : file.devices) {
    nlohmann::ordered_json entry;
    entry["fingerprint"] = d.fingerprint;
    entry["publicKey"] = d.public_key;
    entry["name"] = d.name;
    entry["approvedAt"] = d.approved_at;
    entry["lastSeen"] = d.last_seen;
    entry["lastUsername"] = d.last_username;
    devices.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["serverId"] = file.server_id;
  root["devices"] = std::move(devices);
  root["roomSalt"] = file.room_salt;
  // Replace keeps a stray invalid byte from turning a save into an exception.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hostdesk::syncplay::devices
