#include "orchestrator/leftovers.h"

#include <string>
#include <vector>

#include "config/atomic_write.h"
#include "jellyfin/status.h"
#include "net/acme/certificate_files.h"
#include "net/acme/issuance.h"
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

// A host folder: the temporaries of its key and chain writes, and the
// ".new" pair a store stopped before its renames. Either the old pair is
// still whole or the new key sits beside the old chain, which the key check
// refuses and issues anew: the ".new" files are of no use to a later run.
void sweep_host_folder(const fs::path& dir) {
  config::remove_leftover_temporaries(dir, kTarget);
  const std::string key_new = std::string(net::acme::kKeyFile) + std::string(net::acme::kNewSuffix);
  const std::string chain_new = std::string(net::acme::kChainFile) + std::string(net::acme::kNewSuffix);
  config::remove_leftover_files(
      dir, [&](std::string_view name) { return name == key_new || name == chain_new; }, kTarget);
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
