/*
 * Turns Jellyfin's item replies into the interface's own structures and JSON, and sends the
 * requests for a folder page, an image and a deletion. Reply entries go from browse() through
 * map_item(), which drops unusable ones; page_json() and item_json() write the result out. Members
 * are read leniently: a missing or mistyped one becomes an empty string or no value, not an error.
 * No state is kept between calls. The request coroutines check their ids before they build a path
 * from them, and hand on a failure of send() unchanged.
 */
#include "jellyfin/browse.h"

#include <limits>

namespace hostdesk::jellyfin::library {

using platform::json::Json;
using platform::json::OrderedJson;

namespace {

// The member under its Jellyfin name, else under the name with a lower-case
// first letter; null counts as absent (without trying the other spelling).
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end()) {
    std::string lower(name);
    // This arithmetic needs a name that begins with A to Z, as the names passed here do:
    // "ImageTags" becomes "imageTags".
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    it = obj.find(lower);
    if (it == obj.end()) return nullptr;
  }
  // The pointer leads into `obj` and is valid only as long as that document is.
  return it->is_null() ? nullptr : &*it;
}

// A missing, null or non-string member gives an empty string, so callers test empty() and can't
// tell these cases apart.
std::string text_of(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A fraction or a number beyond 32 bits gives none instead of being cut: 2147483647 is kept,
// 2147483648 is not.
std::optional<std::int32_t> int_of(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return std::nullopt;
  // is_number_integer() is true for unsigned values too, so they are excluded here. Read as int64,
  // 18446744073709551615 would become -1 and pass the range check.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const auto n = v->get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(n);
  } else if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

// The result carries `kind` as passed in, even when the tag was found under the lower-case
// spelling. An empty or non-string tag counts as no image.
std::optional<ItemImage> image_of(const Json& tags, std::string_view kind) {
  if (!tags.is_object()) return std::nullopt;
  auto it = tags.find(kind);
  if (it == tags.end()) {
    std::string lower(kind);
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    it = tags.find(lower);
    if (it == tags.end()) return std::nullopt;
  }
  if (!it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return ItemImage{std::string(kind), it->get<std::string>()};
}

// The last non-empty part, with both kinds of slash as separators. For "/media/a/" the first round
// finds nothing after the final slash, moves `end` from 9 to 8, and the second returns "a". A path
// of slashes alone comes back whole.
std::string name_from_path(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0) {
    const auto cut = path.find_last_of("/\\", end - 1);
    const std::size_t begin = cut == std::string::npos ? 0 : cut + 1;
    if (begin < end) return path.substr(begin, end - begin);
    if (cut == std::string::npos) break;
    end = cut;
  }
  return path;
}

// No value becomes JSON null, so the key stays present in item_json()'s output.
OrderedJson opt(const std::optional<std::int32_t>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

OrderedJson image_json(const std::optional<ItemImage>& img) {
  if (!img) return OrderedJson();
  OrderedJson j = OrderedJson::object();
  j["kind"] = img->kind;
  j["tag"] = img->tag;
  return j;
}

// map_item() compares these with the item's type exactly, case included.
constexpr std::string_view kDrillKinds[] = {"Series",     "Season",     "Folder",   "BoxSet",
                                            "Playlist",   "MusicAlbum", "PhotoAlbum", "CollectionFolder"};

}  // namespace

std::string_view image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::primary:
      return "Primary";
    case ImageKind::logo:
      return "Logo";
    case ImageKind::thumb:
      return "Thumb";
  }
  // Reached only by a value outside the enumerators.
  return "Primary";
}

std::optional<ImageKind> parse_image_kind(std::string_view text) {
  if (text == "Primary") return ImageKind::primary;
  if (text == "Logo") return ImageKind::logo;
  if (text == "Thumb") return ImageKind::thumb;
  return std::nullopt;
}

// The id is returned as it came, with case and dashes kept. What passes can't hold "/", "?" or
// "%", which is why the request functions can put it into a path without escaping.
Result<std::string> check_item_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return fail(std::string(kNotAnItem));
  for (char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return fail(std::string(kNotAnItem));
  }
  return std::string(id);
}

std::optional<BrowseItem> map_item(const Json& item) {
  BrowseItem out;
  out.id = text_of(item, "Id");
  // fetch_image() and delete_item() would refuse such an id anyway, so the entry is left out of
  // the page.
  if (!check_item_id(out.id)) return std::nullopt;
  out.name = text_of(item, "Name");
  if (out.name.empty()) return std::nullopt;
  out.kind = text_of(item, "Type");
  const Json* tags = member(item, "ImageTags");
  std::optional<ItemImage> primary, logo, thumb;
  if (tags != nullptr) {
    primary = image_of(*tags, "Primary");
    logo = image_of(*tags, "Logo");
    thumb = image_of(*tags, "Thumb");
  }
  // The two picture kinds swap priority by item type; either one stands in when the other is
  // missing.
  if (out.kind == "Episode" || out.kind == "Video") {
    out.poster = thumb ? thumb : primary;
  } else {
    out.poster = primary ? primary : thumb;
  }
  out.logo = logo;
  if (out.kind == "Movie" || out.kind == "Video" || out.kind == "Episode") {
    struct Source {
      std::string id, name, path;
    };
    // Collected in full before any file is built, because the choice below depends on how many
    // sources have a path. Two sources of which one lacks a path count as a single file.
    std::vector<Source> sources;
    if (const Json* list = member(item, "MediaSources"); list != nullptr && list->is_array()) {
      for (const auto& e : *list) {
        Source s{text_of(e, "Id"), text_of(e, "Name"), text_of(e, "Path")};
        if (s.path.empty()) continue;
        sources.push_back(std::move(s));
      }
    }
    for (auto& s : sources) {
      ItemFile f;
      f.name = s.name.empty() ? name_from_path(s.path) : s.name;
      f.path = s.path;
      // Decides what deleting this file would address. With item A and sources A and B, B keeps
      // its own id and leaves the item, while A stands for the item itself. A lone source, or one
      // without an id, takes the item's id whatever its own says.
      if (!s.id.empty() && sources.size() >= 2 && s.id != out.id) {
        f.id = s.id;
        f.removes_item = false;
      } else {
        f.id = out.id;
        f.removes_item = true;
      }
      out.files.push_back(std::move(f));
    }
  }
  if (auto name = text_of(item, "SeriesName"); !name.empty()) out.series_name = std::move(name);
  out.year = int_of(item, "ProductionYear");
  out.index_number = int_of(item, "IndexNumber");
  out.parent_index = int_of(item, "ParentIndexNumber");
  out.child_count = int_of(item, "ChildCount");
  for (auto k : kDrillKinds)
    if (out.kind == k) out.can_drill = true;
  return out;
}

OrderedJson item_json(const BrowseItem& item) {
  OrderedJson j = OrderedJson::object();
  j["id"] = item.id;
  j["name"] = item.name;
  j["kind"] = item.kind;
  j["year"] = opt(item.year);
  j["indexNumber"] = opt(item.index_number);
  j["parentIndex"] = opt(item.parent_index);
  j["seriesName"] = item.series_name ? OrderedJson(*item.series_name) : OrderedJson();
  j["childCount"] = opt(item.child_count);
  j["poster"] = image_json(item.poster);
  j["logo"] = image_json(item.logo);
  OrderedJson files = OrderedJson::array();
  for (const auto& f : item.files) {
    OrderedJson fj = OrderedJson::object();
    fj["id"] = f.id;
    fj["name"] = f.name;
    fj["path"] = f.path;
    fj["removesItem"] = f.removes_item;
    files.push_back(std::move(fj));
  }
  j["files"] = std::move(files);
  j["canDrill"] = item.can_drill;
  return j;
}

OrderedJson page_json(const BrowsePage& page) {
  OrderedJson j = OrderedJson::object();
  OrderedJson items = OrderedJson::array();
  for (const auto& i : page.items) items.push_back(item_json(i));
  j["items"] = std::move(items);
  j["total"] = page.total;
  j["start"] = page.start;
  return j;
}

// Written by hand so that no JSON value is built for each image byte.
std::string artwork_json(const Artwork& art) {
  std::string out = "{\"contentType\":";
  // With `replace`, invalid UTF-8 in the content type is substituted; the default handler would
  // throw.
  out += OrderedJson(art.content_type).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  out += ",\"data\":[";
  // A byte takes at most three digits and a comma, and the closing "]}" takes two more.
  out.reserve(out.size() + art.data.size() * 4 + 2);
  char buf[4];
  for (std::size_t i = 0; i < art.data.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Through unsigned char, since a plain char may be signed and 0xFF would turn into a huge
    // number.
    unsigned v = static_cast<unsigned char>(art.data[i]);
    int n = 0;
    // Leading zeros are skipped, inner ones kept: 7 gives "7", and 205 gives "2", then 20 % 10 =
    // "0", then "5".
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

// The ids are taken by value so that they live in the coroutine across the wait; `api` is a
// reference and must outlive the task.
platform::Task<api::ApiResult<BrowsePage>> browse(const api::JellyfinApi& api, std::string parent_id,
                                                  std::optional<std::string> admin_user_id, std::uint32_t start,
                                                  std::uint32_t limit) {
  if (!check_item_id(parent_id)) co_return api::api_fail(std::string(kNotAnItem));
  // A limit of 0 becomes 1 and 500 becomes 100; neither is an error.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageItems);
  std::string path = "/Items";
  // An empty user id means the general listing, but a non-empty malformed one fails the call
  // instead of falling back to it.
  if (admin_user_id && !admin_user_id->empty()) {
    if (!check_item_id(*admin_user_id)) co_return api::api_fail(std::string(kNotAnItem));
    path = "/Users/" + *admin_user_id + "/Items";
  }
  auto req = api.request("GET", path);
  req.param("ParentId", parent_id)
      .param("SortBy", "SortName")
      .param("SortOrder", "Ascending")
      .param("Recursive", "false")
      .param("Fields", "MediaSources,Path")
      .param("EnableImageTypes", "Primary,Logo,Thumb")
      .param("StartIndex", std::to_string(start))
      .param("Limit", std::to_string(limit));
  auto reply = co_await api.send(std::move(req), "library");
  if (!reply) co_return std::unexpected(reply.error());
  auto doc = api::read_json(*reply);
  if (!doc) co_return std::unexpected(doc.error());
  BrowsePage page;
  page.start = start;
  // A reply without an "Items" array gives an empty page, not a failure.
  if (const Json* items = member(*doc, "Items"); items != nullptr && items->is_array()) {
    for (const auto& e : *items)
      if (auto mapped = map_item(e)) page.items.push_back(std::move(*mapped));
  }
  // The fallback when the server sends no usable count. The server's count also covers entries
  // map_item() dropped, so with 100 entries of which 2 are dropped the page holds 98 items, and
  // paging on by 98 would fetch two entries again.
  page.total = static_cast<std::uint32_t>(page.items.size());
  if (const Json* total = member(*doc, "TotalRecordCount"); total != nullptr) {
    // Both number forms are range-checked before the cast; a negative, fractional or oversized
    // count leaves the fallback in place.
    if (total->is_number_unsigned() && total->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      page.total = static_cast<std::uint32_t>(total->get<std::uint64_t>());
    } else if (total->is_number_integer() && total->get<std::int64_t>() >= 0 &&
               total->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      page.total = static_cast<std::uint32_t>(total->get<std::int64_t>());
    }
  }
  co_return page;
}

platform::Task<api::ApiResult<Artwork>> fetch_image(const api::JellyfinApi& api, std::string item_id, ImageKind kind) {
  if (!check_item_id(item_id)) co_return api::api_fail(std::string(kNotAnItem));
  auto req = api.request("GET", "/Items/" + item_id + "/Images/" + std::string(image_kind_name(kind)) +
                                    "?maxWidth=480&quality=80");
  auto reply = co_await api.send(std::move(req), "artwork");
  if (!reply) co_return std::unexpected(reply.error());
  Artwork art;
  art.content_type = "image/jpeg";
  // The header replaces the default type only if it is all printable ASCII or tabs. Parameters are
  // cut off: "image/png; q=1" becomes "image/png".
  if (auto type = reply->headers.get("Content-Type")) {
    bool visible = true;
    for (char c : *type) {
      const auto u = static_cast<unsigned char>(c);
      if (!((u >= 0x20 && u < 0x7f) || c == '\t')) visible = false;
    }
    if (visible) art.content_type = std::string(type->substr(0, type->find(';')));
  }
  // An empty body is a failure even when send() succeeded, so an Artwork handed back has at least
  // one byte.
  if (reply->body.empty()) co_return api::api_fail("artwork: empty image", reply->status);
  art.data = std::move(reply->body);
  co_return art;
}

// Takes an item's id or an ItemFile's; ItemFile::removes_item tells which of the two a file's id
// stands for. The reply's body is not read.
platform::Task<api::ApiResult<void>> delete_item(const api::JellyfinApi& api, std::string item_id) {
  if (!check_item_id(item_id)) co_return api::api_fail(std::string(kNotAnItem));
  auto req = api.request("DELETE", "/Items/" + item_id);
  auto reply = co_await api.send(std::move(req), "delete");
  if (!reply) co_return std::unexpected(reply.error());
  co_return api::ApiResult<void>{};
}

}  // namespace hostdesk::jellyfin::library
