#include "net/acme/certificate_store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "config/atomic_write.h"
#include "logging/log.h"
#include "net/acme/certificate_files.h"
#include "platform/fs.h"

namespace hostdesk::net::acme {

namespace {

constexpr std::string_view kTarget = "net::acme";
constexpr std::string_view kNewSuffix = ".new";

// Held for a whole store and a whole repair: a load never mistakes a store
// under way for one a crash stopped.
std::mutex& files_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path with_new(const std::filesystem::path& p) {
  auto out = p;
  out += kNewSuffix;
  return out;
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return fail(
        fmt::format("rename to {}: {}", platform::fs::display_path(to), platform::fs::os_error_text(errno)));
  return {};
}

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a leftover ".new" file; folders and links of that name are left.
void remove_leftover(const std::filesystem::path& p) {
  if (!is_plain_file(p)) return;
  if (::unlink(p.c_str()) != 0) {
    log::warn(kTarget, "could not remove an unfinished certificate file",
              {{"path", platform::fs::display_path(p)}, {"error", platform::fs::os_error_text(errno)}});
    return;
  }
  log::info(kTarget, "removed an unfinished certificate file", {{"path", platform::fs::display_path(p)}});
}

bool is_pair(const Result<std::string>& chain, const Result<std::string>& key, std::string_view host) {
  return chain && key && parse_pem(*chain, *key, host).has_value();
}

}  // namespace

Result<void> store_certificate(const std::filesystem::path& dir, std::string_view key_pem,
                               std::string_view chain_pem, const StoreProbe& probe) {
  std::lock_guard lock(files_mutex());
  const auto key = dir / kKeyFile, chain = dir / kChainFile;
  const auto key_new = with_new(key), chain_new = with_new(chain);
  const auto reached = [&](StoreStep step) {
    if (probe) probe(step);
  };
  if (auto w = config::write_atomic(key_new, key_pem); !w) return w;
  reached(StoreStep::key_written);
  if (auto w = config::write_atomic(chain_new, chain_pem); !w) {
    remove_leftover(key_new);
    return w;
  }
  reached(StoreStep::chain_written);
  if (auto r = rename_over(key_new, key); !r) {
    remove_leftover(key_new);
    remove_leftover(chain_new);
    return r;
  }
  reached(StoreStep::key_renamed);
  return rename_over(chain_new, chain);
}

void finish_interrupted_store(const std::filesystem::path& dir, std::string_view host) {
  std::lock_guard lock(files_mutex());
  const auto key = dir / kKeyFile, chain = dir / kChainFile;
  const auto key_new = with_new(key), chain_new = with_new(chain);
  if (is_plain_file(chain_new)) {
    const auto key_text = platform::fs::read_text_file(key);
    if (!is_pair(platform::fs::read_text_file(chain), key_text, host) &&
        is_pair(platform::fs::read_text_file(chain_new), key_text, host)) {
      if (auto r = rename_over(chain_new, chain); r)
        log::warn(kTarget, "certificate files completed after an interrupted write",
                  {{"dir", platform::fs::display_path(dir)}});
      else
        log::warn(kTarget, "could not complete the certificate files", {{"error", r.error()}});
    }
  }
  remove_leftover(key_new);
  remove_leftover(chain_new);
  config::remove_leftover_temporaries(dir, kTarget);
}

}  // namespace hostdesk::net::acme
