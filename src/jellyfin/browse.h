#pragma once
// Looking through Jellyfin's library folder by folder, artwork, and
// deleting an item or one of its files. Every id that comes from the
// interface passes check_item_id() before a request is made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jellyfin/api.h"

namespace hostdesk::jellyfin::library {

inline constexpr std::string_view kNotAnItem = "That isn't a Jellyfin item";
inline constexpr std::uint32_t kMaxPageItems = 100;

struct ItemImage {
  std::string kind;  // "Primary", "Logo" or "Thumb"
  std::string tag;
  bool operator==(const ItemImage&) const = default;
};

struct ItemFile {
  std::string id;
  std::string name;
  std::string path;
  bool removes_item = false;
  bool operator==(const ItemFile&) const = default;
};

struct BrowseItem {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::int32_t> year;
  std::optional<std::int32_t> index_number;
  std::optional<std::int32_t> parent_index;
  std::optional<std::string> series_name;
  std::optional<std::int32_t> child_count;
  std::optional<ItemImage> poster;
  std::optional<ItemImage> logo;
  std::vector<ItemFile> files;
  bool can_drill = false;
  bool operator==(const BrowseItem&) const = default;
};

struct BrowsePage {
  std::vector<BrowseItem> items;
  std::uint32_t total = 0;
  std::uint32_t start = 0;
};

struct Artwork {
  std::string content_type;
  std::string data;  // the image bytes
};

enum class ImageKind : std::uint8_t { primary, logo, thumb };
std::string_view image_kind_name(ImageKind kind);
// Exactly "Primary", "Logo" or "Thumb".
std::optional<ImageKind> parse_image_kind(std::string_view text);

// 8 to 64 bytes of hex digits (either case) and "-", else kNotAnItem.
Result<std::string> check_item_id(std::string_view id);

// One item of Jellyfin's reply; none when it has no valid id or no name.
std::optional<BrowseItem> map_item(const platform::json::Json& item);

// The interface's JSON forms, keys in declaration order.
platform::json::OrderedJson item_json(const BrowseItem& item);
platform::json::OrderedJson page_json(const BrowsePage& page);
// {"contentType", "data": [bytes as numbers]}.
std::string artwork_json(const Artwork& art);

// One page of `parent_id`'s children (limit clamped to 1..100); the
// administrator's view when `admin_user_id` is given and not empty.
platform::Task<api::ApiResult<BrowsePage>> browse(const api::JellyfinApi& api, std::string parent_id,
                                                  std::optional<std::string> admin_user_id, std::uint32_t start,
                                                  std::uint32_t limit);

platform::Task<api::ApiResult<Artwork>> fetch_image(const api::JellyfinApi& api, std::string item_id, ImageKind kind);

// DELETE /Items/{id} ("delete"): one attempt.
platform::Task<api::ApiResult<void>> delete_item(const api::JellyfinApi& api, std::string item_id);

}  // namespace hostdesk::jellyfin::library
