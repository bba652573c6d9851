#include "orchestrator/leftovers.h"

#include <string>
#include <vector>

#include "config/atomic_write.h"
#include "jellyfin/status.h"
#include "net/acme/certificate_files.h"
#include "net/acme/certificate_store.h"
#include "orchestrator/app.h"
#include "updates/program_file.h"

namespace hostdesk::orchestrator {

namespace {

namespace fs = std::filesystem;

// The sub-folders of `dir` themselves, not through links.
std::vector<fs::path> sub_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
  }
  return out;
}

// A host folder (named by its certificate host): the temporaries of its key
// and chain writes, and the ".new" pair of a store a kill cut short. When
// the kill came between the two renames, "fullchain.pem.new" is the chain of
// the key already in place and is renamed over the old chain: removing it
// would lose a certificate that is still valid.
void sweep_host_folder(const fs::path& dir) {
  net::acme::finish_interrupted_store(dir, dir.filename().string());
}

}  // namespace

void remove_leftover_temporaries(const paths::AppDirs& dirs) {
  const fs::path jellyfin = dirs.data / kJellyfinFolder;
  for (const auto& dir : {dirs.config, dirs.data, jellyfin, jellyfin::folders(jellyfin).config})
    config::remove_leftover_temporaries(dir, kTarget);
  const fs::path acme = dirs.data / kAcmeFolder;
  for (const auto& account : {acme, acme / net::acme::kStagingFolder}) {
    config::remove_leftover_temporaries(account, kTarget);
    for (const auto& host : sub_folders(account)) sweep_host_folder(host);
  }
}

void remove_leftover_update_copies(const fs::path& program) {
  const fs::path folder = program.parent_path().empty() ? fs::path(".") : program.parent_path();
  const std::string name = program.filename().string();
  config::remove_leftover_files(
      folder, [&](std::string_view n) { return updates::is_update_copy_name(n, name); }, kTarget);
}

}  // namespace hostdesk::orchestrator
