// Feeds bytes after the HTTP/2 preface to the server session, answering every
// request it completes and reading every body, as the connection does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/h2_session.h"

namespace http = hostdesk::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::int32_t> requests;
  http::H2Session::Callbacks cb;
  cb.on_request = [&](std::int32_t id, http::H2RequestHead head) {
    if (!head.too_large && head.method.size() < 4096) requests.push_back(id);
  };
  http::H2Session session(cb);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!session.receive(http::kH2Preface)) return 0;
  // Several pieces, so frames also arrive split across reads.
  std::size_t at = 0;
  std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  char body[4096];
  while (at < input.size() && session.alive()) {
    const auto part = input.substr(at, piece);
    at += part.size();
    piece = piece * 3 + 1;
    if (!session.receive(part)) break;
    for (std::int32_t id : requests) {
      while (session.read_body(id, body, sizeof body) > 0) {
      }
      if (session.submit_response(id, 200, http::Headers{}.add("content-type", "text/plain"), true)) {
        session.append_body(id, "answer");
        session.end_body(id);
      }
    }
    requests.clear();
    if (!session.take_output()) break;
  }
  session.shutdown();
  (void)session.take_output();
  return 0;
}
