// "offer": the files an extension client could upload to its room.

#include "syncplay/server/codec.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

namespace {
constexpr std::size_t kMaxOfferedFiles = 200;
constexpr std::size_t kQuickHashChars = 64;
}  // namespace

// Gives nothing unless name, size and quick hash are all usable. Only the duration is optional: if
// it is missing or not a number, the field keeps its default.
std::optional<FileOffer> parse_file_offer(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto name = item.find("name");
  if (name == item.end() || !name->is_string()) return std::nullopt;
  auto size = item.find("size");
  if (size == item.end()) return std::nullopt;
  const auto bytes = json_unsigned(*size);
  // Sizes of 0, -5 and 1.5 all fail here.
  if (!bytes || *bytes == 0) return std::nullopt;
  auto hash = item.find("quickHash");
  if (hash == item.end() || !hash->is_string()) return std::nullopt;
  std::string quick = hash->get<std::string>();
  // With the loop below, this admits exactly 64 hex digits and stores them in lower case.
  if (quick.size() != kQuickHashChars) return std::nullopt;
  for (char& c : quick) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  // Trimming comes before the empty test and the cut, so blanks alone are no name and leading ones
  // use up none of its length.
  const std::string_view trimmed = trim_unicode(name->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  FileOffer offer;
  offer.name = truncate_chars(trimmed, kMaxFilenameChars);
  offer.size = *bytes;
  offer.quick_hash = std::move(quick);
  if (auto d = item.find("duration"); d != item.end() && d->is_number()) offer.duration = d->get<double>();
  return offer;
}

void RoomServer::handle_offer(ConnId id, const json& value) {
  const Client* client = find_client(id);
  if (client == nullptr) return;
  std::vector<FileOffer> files;
  if (value.is_object()) {
    if (auto list = value.find("files"); list != value.end() && list->is_array()) {
      for (const json& item : *list) {
        // The limit counts accepted offers; unusable items are skipped without taking a place.
        if (files.size() == kMaxOfferedFiles) break;
        if (auto offer = parse_file_offer(item)) files.push_back(std::move(*offer));
      }
    }
  }
  // Queued even when no file was usable, so an empty list is passed on too.
  effects_.push_back(FilesOffered{id, client->room, std::move(files)});
}

}  // namespace hostdesk::syncplay
