#pragma once
// Pieces shared by the relay's upload and download routes: who is asking
// (the Syncplay session token), which bytes (the Range header) and what kind
// of file (the content type by extension).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/message.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::syncplay {
class RoomServer;
}

namespace hostdesk::relay {
class RelayState;
}

namespace hostdesk::relay::http {

inline constexpr std::string_view kRelayOff = "The file relay is off";
inline constexpr std::string_view kUnknownToken = "Unknown session token";
inline constexpr std::string_view kNoSuchUpload = "No such upload for this session";
inline constexpr std::string_view kUploadCancelled = "upload was cancelled";
inline constexpr std::string_view kCacheWriteFailed = "cache write failed";
inline constexpr std::string_view kTooManyBytes = "more bytes than requested";
inline constexpr std::string_view kUploadInterrupted = "upload interrupted";
inline constexpr std::string_view kUploadEndedEarly = "upload ended early";
inline constexpr std::string_view kNoSuchFile = "No such file in your room";
inline constexpr std::string_view kSourcesGone = "the file's sources went away";

// The token of a relay request: Authorization "Bearer ", else the header
// x-corvanith-session, else the query key `t`. The first form present wins
// even when its token is empty.
std::optional<std::string> session_token(const platform::http::Headers& headers,
                                         const std::optional<std::string>& query_t);

struct Caller {
  syncplay::ConnId conn = 0;
  std::string room;
};
// The logged-in client holding `token`; none for an empty or unknown token
// or a stopped server. Takes the RoomServer lock for the search only.
std::optional<Caller> find_caller(const std::weak_ptr<syncplay::RoomServer>& server,
                                  const std::optional<std::string>& token);

// A relay request that passed the checks every relay route makes first.
struct Admitted {
  Caller caller;
  // The query keys `t` and `mode`, decoded.
  std::map<std::string, std::string, std::less<>> query;
};
// In this order: a well-formed query (400), a relay that is on (404, also
// for a null `relay`), a logged-in caller (401). A refusal is the reply to
// send as it is.
std::expected<Admitted, platform::http::Response> admit(const RelayState* relay,
                                                        const std::weak_ptr<syncplay::RoomServer>& server,
                                                        const platform::http::Request& req);

struct ByteRange {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length = 0;
};
// Resolves a Range header against a file of `size` bytes: one byte range is
// served, several are refused, anything not a byte range means the whole file.
ByteRange resolve_range(std::optional<std::string_view> header, std::uint64_t size);

std::string_view content_type(std::string_view file_name);

}  // namespace hostdesk::relay::http
