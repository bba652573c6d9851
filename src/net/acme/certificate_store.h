#pragma once
// Writing a host folder's key and chain as one pair, and finishing at load
// what a crash left of such a write. The new files are written beside the
// old ones as "privkey.pem.new" and "fullchain.pem.new", then renamed over
// them, the key first: a crash between the two renames leaves the new key
// beside the old chain, and the next load completes the pair from
// "fullchain.pem.new". Writes and loads of host folders are serialised by
// one lock of this process, so a load never takes a write under way for a
// crash.

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::net::acme {

// Where a store has got to, for the test that stops it there.
enum class StoreStep { key_written, chain_written, key_renamed };
using StoreProbe = std::function<void(StoreStep)>;

// The new pair into `dir`. A failure before the key's rename leaves the old
// pair as it was and no ".new" file; a failed rename of the chain keeps
// "fullchain.pem.new" for the next load. Errors are those of
// config::write_atomic, and "rename to {path}: {system text}".
Result<void> store_certificate(const std::filesystem::path& dir, std::string_view key_pem,
                               std::string_view chain_pem, const StoreProbe& probe = {});

// When the key and chain of `dir` are no pair for `host` but
// "fullchain.pem.new" is the key's chain, renames it into place; then
// removes every other ".new" file (and write_atomic's temporaries) there.
// Nothing is logged when there was nothing to do.
void finish_interrupted_store(const std::filesystem::path& dir, std::string_view host);

}  // namespace hostdesk::net::acme
