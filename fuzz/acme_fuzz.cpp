// Feeds arbitrary bytes to the readers of the ACME authority's documents
// (directory, account, order, authorization, problem, Retry-After) and of
// the HTTP-01 responder's request head. The first byte picks the reader;
// nothing may crash, and every text that comes back is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/acme/documents.h"
#include "net/acme/http01.h"
#include "platform/utf8.h"

namespace acme = hostdesk::net::acme;

namespace {

void check(std::string_view text) {
  if (!hostdesk::platform::is_valid_utf8(text)) std::abort();
}

template <class R>
void check_error(const R& r) {
  if (!r) check(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick % 7) {
    case 0: {
      auto d = acme::parse_directory(rest);
      check_error(d);
      if (d) check(hostdesk::platform::json::dump(acme::directory_json(*d)));
      break;
    }
    case 1:
      check_error(acme::parse_account(rest));
      break;
    case 2: {
      auto o = acme::parse_order(rest);
      check_error(o);
      if (o && o->error) check(acme::render_problem(*o->error));
      break;
    }
    case 3: {
      auto a = acme::parse_authorization(rest);
      check_error(a);
      if (a)
        for (const auto& c : a->challenges)
          if (c.error) check(acme::render_problem(*c.error));
      break;
    }
    case 4: {
      auto p = acme::parse_problem(rest);
      check_error(p);
      if (p) check(acme::render_problem(*p));
      break;
    }
    case 5:
      (void)acme::parse_retry_after(rest, hostdesk::platform::WallTime(std::chrono::seconds(1'700'000'000)));
      break;
    default: {
      auto token = acme::http01_token(rest);
      if (token) check(*token);
      check(acme::http01_answer(token));
      break;
    }
  }
  return 0;
}
