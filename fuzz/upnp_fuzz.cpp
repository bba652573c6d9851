// Feeds arbitrary bytes to the readers of router answers: SSDP datagrams,
// device descriptions and SOAP answers. The first byte picks the reader (and,
// for SOAP, the status); nothing may crash, and every text that comes back is
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/upnp/description.h"
#include "net/upnp/soap_answer.h"
#include "net/upnp/ssdp.h"
#include "platform/utf8.h"

namespace upnp = hostdesk::net::upnp;

namespace {

void check(std::string_view text) {
  if (!hostdesk::platform::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick % 3) {
    case 0: {
      const auto headers = upnp::parse_ssdp(rest);
      for (const auto& [name, value] : headers) {
        check(name);
        check(value);
      }
      if (auto location = upnp::gateway_location(headers)) check(*location);
      break;
    }
    case 1: {
      auto service = upnp::read_description(rest, "http://192.168.1.1:5000/rootDesc.xml");
      if (service) {
        check(service->control_url);
        check(service->service_type);
      } else {
        check(service.error());
      }
      break;
    }
    default: {
      const long status = (pick / 3) % 2 == 0 ? 200 : 500;
      auto answer = upnp::read_soap_answer("GetSpecificPortMappingEntry", status, rest, false);
      if (answer) {
        for (const auto& [name, value] : *answer) {
          check(name);
          check(value);
        }
      } else {
        check(answer.error().text());
      }
      break;
    }
  }
  return 0;
}
