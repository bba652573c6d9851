#include "orchestrator/origins.h"

#include "orchestrator/domain_names.h"

namespace hostdesk::orchestrator {

std::optional<std::string> normalize_origin(std::string_view text) {
  std::string s = trim_unicode(text);
  if (!s.empty() && s.back() == '/') s.pop_back();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = s;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return s;
}

}  // namespace hostdesk::orchestrator
