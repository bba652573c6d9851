/*
 * Plays a release site over HTTPS, with offers that are sound or broken in one chosen way. The
 * constructor makes an Ed25519 key with the openssl command line and keeps its public half in
 * base64. offer() hashes the body, signs the release text, registers the file with its scripted
 * fault and then the feed that announces it. Signing and hashing go through files in dir_, which
 * later calls overwrite, so calls on one object must not overlap.
 */
#include "support/update_feed_stand_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/version.h"

namespace hostdesk::test {

namespace {

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string this_machine() {
  struct utsname u {};
  ::uname(&u);
  return u.machine;
}

// A version one below the running one in its last number (or its first).
std::string older_version() {
  std::string v(platform::kProgramVersion);
  const auto dot = v.rfind('.');
  const std::string last = v.substr(dot + 1);
  if (last != "0") return v.substr(0, dot + 1) + std::to_string(std::stoul(last) - 1);
  return "0." + v;
}

}  // namespace

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  // rc is the wait status from pclose, so an exit code of 1 shows as 256. For a pipeline it is the
  // status of the last command.
  if (rc != 0) ADD_FAILURE() << command << " exited with " << rc;
  return out;
}

UpdateFeedStandIn::UpdateFeedStandIn(const TestCa& ca, std::filesystem::path dir, std::string kind,
                                     std::string machine)
    : dir_(std::move(dir)), kind_(std::move(kind)), machine_(machine.empty() ? this_machine() : std::move(machine)),
      site_(ca) {
  std::filesystem::create_directories(dir_);
  ca_file_ = ca.write_cert(dir_).string();
  const auto key = dir_ / "release-key.pem";
  shell_output("openssl genpkey -algorithm ed25519 -out " + quoted(key));
  // The DER form of an Ed25519 public key ends with its 32 raw bytes.
  public_key_ = shell_output("openssl pkey -in " + quoted(key) + " -pubout -outform DER | tail -c 32 | base64 -w0");
}

// The signature covers these exact bytes, so field order and the final newline matter.
std::string UpdateFeedStandIn::release_text(const std::string& version, std::uint64_t size,
                                            const std::string& sha256) const {
  return "CorvanithHostdesk release v1\nversion=" + version + "\nkind=" + kind_ + "\nmachine=" + machine_ +
         "\nsize=" + std::to_string(size) + "\nsha256=" + sha256 + "\n";
}

std::string UpdateFeedStandIn::sign(const std::string& text) const {
  const auto message = dir_ / "message.txt";
  write_file(message, text);
  // Ed25519 signs the whole message, not a digest made beforehand, hence -rawin; -w0 keeps the
  // base64 on one line.
  return shell_output("openssl pkeyutl -sign -rawin -inkey " + quoted(dir_ / "release-key.pem") + " -in " +
                      quoted(message) + " | base64 -w0");
}

void UpdateFeedStandIn::offer(UpdateOffer offer, const std::string& version, const std::string& body,
                              const std::string& notes) {
  std::string offered = version;
  // These two kinds ignore the version argument.
  if (offer == UpdateOffer::equal) offered = std::string(platform::kProgramVersion);
  if (offer == UpdateOffer::older) offered = older_version();
  const auto file = dir_ / "release.bin";
  write_file(file, body);
  std::string sha = shell_output("sha256sum " + quoted(file));
  // sha256sum prints 64 hex digits and then the file name; this keeps only the digits.
  sha.resize(64);
  std::uint64_t size = body.size();
  // Only the announced and signed size grows, to 268435457 bytes; the body stays as it is.
  if (offer == UpdateOffer::over_cap) size = (256ull << 20) + 1;
  std::string text = release_text(offered, size, sha);
  // Signed for another version than the one announced.
  if (offer == UpdateOffer::bad_signature) text = release_text(offered + ".1", size, sha);

  // Size and hash above describe the full body, so a shortened or lengthened transfer disagrees
  // with the feed.
  DownloadFault fault;
  if (offer == UpdateOffer::truncated) fault.short_by_one = true;
  if (offer == UpdateOffer::longer) fault.long_by_one = true;
  if (offer == UpdateOffer::missing_file) fault.status = 404;
  if (offer == UpdateOffer::slow) {
    // An 800-byte body gives pieces of 100 bytes; the minimum of 1 covers bodies under 8 bytes,
    // where the division gives 0.
    fault.piece = std::max<std::size_t>(1, body.size() / 8);
    fault.piece_delay = std::chrono::milliseconds(20);
  }
  if (offer == UpdateOffer::hang) fault.stall_after = body.size() / 2;
  if (offer == UpdateOffer::redirected) {
    // The release file moved: a 302 to where it now is.
    site_.serve(kMovedFilePath, body);
    fault.redirect_to = kMovedFilePath;
  }
  site_.serve(kFilePath, body, fault);

  nlohmann::json feed = {{"version", offered}, {"notes", notes},  {"url", file_url()},
                         {"size", size},       {"sha256", sha},   {"signature", sign(text)}};
  // The feed goes out last, so a client that reads it finds the file already in place.
  site_.serve(kFeedPath, feed.dump());
}

void UpdateFeedStandIn::serve_feed(const std::string& text, int status, bool stall) {
  DownloadFault fault;
  fault.status = status;
  // Zero is a real setting here: the stall comes before the first body byte.
  if (stall) fault.stall_after = 0;
  site_.serve(kFeedPath, text, fault);
}

}  // namespace hostdesk::test
