// The host folder's key and chain as one pair: a store stopped at each of
// its steps by a child killed there, then a start of the TLS state that
// serves whichever pair is whole; a failed write leaves no copy behind.
#include "net/acme/certificate_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "acme_fixture.h"
#include "net/acme/certificate_files.h"
#include "support/as_nobody.h"
#include "tls/reconcile.h"

namespace hostdesk::test {
namespace {

using net::acme::StoreStep;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

IssuedCert leaf_until(const TestCa& ca, std::int64_t not_after) {
  return ca.issue_leaf({"me.duckdns.org", {"me.duckdns.org"}, {}, kNow - 100, not_after});
}

// What is in the host folder, by file name.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = Sandbox::read(e.path());
  return out;
}

// A start of the TLS state: the apply step with the stored certificate, no
// certificate task (no executor).
std::shared_ptr<const tls::InstalledCertificate> start(const fs::path& acme, const tls::TlsConfig& config,
                                                       platform::ManualClock& clock) {
  auto state = std::make_shared<tls::TlsState>();
  state->acme_folder = acme;
  state->env.clock = &clock;
  tls::reconcile(state, config, std::nullopt, nullptr, nullptr);
  return tls::current_certificate(*state);
}

TEST(CertificateStore, AStoreStoppedAnywhereLeavesAPairTheNextStartServes) {
  // Only the calling thread lives on in a child: no threads are started here.
  TestCa ca;
  Sandbox box{false};
  platform::ManualClock clock{platform::WallTime(std::chrono::seconds(kNow))};
  const tls::TlsConfig config{tls::DuckDnsNames{{"me", "tok-0123456789"}, std::nullopt}, std::nullopt, false,
                              false};
  const auto acme = box.path("acme");
  const auto dir = net::acme::host_folder(tls::CertificateJob::make(acme, config));
  const auto old_pair = leaf_until(ca, kNow + 1000);
  const auto new_pair = leaf_until(ca, kNow + 9000);
  const auto other = leaf_until(ca, kNow + 5000);

  const struct Case {
    const char* name;
    std::optional<StoreStep> killed_at;  // none: the store ends
    bool other_chain_new = false;        // fullchain.pem.new replaced by another certificate's
    std::optional<std::int64_t> served;  // notAfter of what the start serves
  } cases[] = {
      {"killed after the new key was written", StoreStep::key_written, false, kNow + 1000},
      {"killed after the new chain was written", StoreStep::chain_written, false, kNow + 1000},
      {"killed between the two renames", StoreStep::key_renamed, false, kNow + 9000},
      {"between the renames, with a chain that is not the key's", StoreStep::key_renamed, true, std::nullopt},
      {"not stopped", std::nullopt, false, kNow + 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(acme);
    fs::create_directories(dir);
    std::ofstream(dir / net::acme::kKeyFile) << old_pair.key_pem;
    std::ofstream(dir / net::acme::kChainFile) << old_pair.chain_pem;
    const auto stopped_at = c.killed_at;
    const auto stored = run_in_child([&]() -> std::optional<std::string> {
      auto r = net::acme::store_certificate(dir, new_pair.key_pem, new_pair.chain_pem, [&](StoreStep step) {
        if (step == stopped_at) std::raise(SIGKILL);
      });
      return r ? std::optional<std::string>("stored") : std::nullopt;
    });
    EXPECT_EQ(stored.has_value(), !c.killed_at);
    if (c.killed_at == StoreStep::key_renamed) {
      // The torn pair the start has to mend: the new key beside the old chain.
      const auto torn = files_in(dir);
      EXPECT_EQ(torn.at("privkey.pem"), new_pair.key_pem);
      EXPECT_EQ(torn.at("fullchain.pem"), old_pair.chain_pem);
      EXPECT_EQ(torn.at("fullchain.pem.new"), new_pair.chain_pem);
    }
    if (c.other_chain_new) std::ofstream(dir / "fullchain.pem.new") << other.chain_pem;

    const auto served = start(acme, config, clock);
    ASSERT_EQ(served != nullptr, c.served.has_value());
    if (served) {
      EXPECT_EQ(served->not_after(), *c.served);
      const auto& pair = *c.served == kNow + 1000 ? old_pair : new_pair;
      EXPECT_EQ(served->chain_pem(), pair.chain_pem);
      EXPECT_EQ(served->key_pem(), pair.key_pem);
    }
    // Only the pair is left: no ".new" file, no temporary.
    std::vector<std::string> names;
    for (const auto& [name, text] : files_in(dir)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
  }
}

TEST(CertificateStore, AChainThatCannotBeWrittenLeavesNoCopyOfTheKey) {
  TestCa ca;
  Sandbox box{false};
  const auto dir = box.path("acme/me.duckdns.org");
  const auto old_pair = leaf_until(ca, kNow + 1000);
  const auto new_pair = leaf_until(ca, kNow + 9000);
  fs::create_directories(dir / "fullchain.pem.new" / "blocked");
  std::ofstream(dir / net::acme::kKeyFile) << old_pair.key_pem;
  std::ofstream(dir / net::acme::kChainFile) << old_pair.chain_pem;
  auto r = net::acme::store_certificate(dir, new_pair.key_pem, new_pair.chain_pem);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename to " + (dir / "fullchain.pem.new").string())) << r.error();
  EXPECT_FALSE(fs::exists(dir / "privkey.pem.new"));
  EXPECT_EQ(Sandbox::read(dir / net::acme::kKeyFile), old_pair.key_pem);
  EXPECT_EQ(Sandbox::read(dir / net::acme::kChainFile), old_pair.chain_pem);
}

}  // namespace
}  // namespace hostdesk::test
