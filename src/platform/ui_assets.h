#pragma once
// The web interface's build output, compiled into the program.

#include <span>
#include <string_view>

namespace hostdesk::ui_assets {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js"
  std::string_view mime;  // Content-Type value
  std::string_view body;
};

std::span<const Asset> all();
// Exact path lookup; nullptr when there is no such file.
const Asset* find(std::string_view path);

}  // namespace hostdesk::ui_assets
