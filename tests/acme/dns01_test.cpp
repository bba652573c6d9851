// The DNS-01 propagation check against the DNS-over-HTTPS stand-in, on a
// stepped clock.
#include "net/acme/dns01.h"

#include "acme_fixture.h"
#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using Reply = DohStandIn::Reply;

constexpr const char* kName = "_acme-challenge.me.duckdns.org";
constexpr const char* kValue = "n0Tz1fXh0d6c4pW3lN8QxAaBbCcDdEeFfGgHhIiJjKk";

std::string answer(const std::string& data, int type = 16) {
  nlohmann::json j{{"Status", 0}, {"Answer", {{{"name", kName}, {"type", type}, {"data", data}}}}};
  return j.dump();
}

TEST(TxtAnswer, WhatCountsAsSeen) {
  const std::string v = kValue;
  const struct {
    const char* name;
    std::string body;
    bool seen;
  } cases[] = {
      {"quoted", answer("\"" + v + "\""), true},
      {"spaces inside the quotes", answer("\"  " + v + " \""), true},
      {"without quotes", answer(v), false},
      {"split in two strings", answer("\"" + v.substr(0, 20) + "\" \"" + v.substr(20) + "\""), true},
      {"other type", answer("\"" + v + "\"", 5), false},
      {"type as text", R"({"Answer":[{"type":"16","data":"\")" + v + R"(\""}]})", false},
      {"CNAME first", R"({"Answer":[{"type":5,"data":"x."},7,{"type":16,"data":"\")" + v + R"(\""}]})", true},
      {"no Answer", R"({"Status":3})", false},
      {"Answer not a list", R"({"Answer":{}})", false},
      {"other value", answer("\"other\""), false},
  };
  for (const auto& c : cases) {
    auto doc = platform::json::parse(c.body);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(net::acme::txt_answer_matches(*doc, kValue), c.seen) << c.name;
  }
}

class WaitForTxt : public ::testing::Test {
 protected:
  void SetUp() override { logging::app_log().clear(); }
  net::acme::DohResolvers resolvers() const {
    return {{doh_.base(), ca_file_.string()}, {doh_.base(), ca_file_.string()}};
  }
  std::pair<Result<void>, std::chrono::nanoseconds> wait(std::chrono::milliseconds step = 1000ms) {
    return run_stepped(io_, clock_, net::acme::wait_for_txt(kName, kValue, resolvers(), clock_), step);
  }
  // Outlives the I/O threads: a task they end last may still leave the clock.
  platform::ManualClock clock_;
  IoThreads io_;
  TestCa ca_;
  Sandbox box_{false};
  std::filesystem::path ca_file_ = ca_.write_cert(box_.root());
  DuckDnsStandIn duck_{io_, ca_};
  DohStandIn doh_{io_, ca_, duck_.txt()};
};

TEST_F(WaitForTxt, SeenByTheFirstResolverThenTenSeconds) {
  duck_.txt()->set(kName, kValue);
  auto [seen, took] = wait();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(stepped_near(took, 10s)) << took.count();
  ASSERT_EQ(doh_.queries().size(), 1u);  // the second resolver is not asked
  EXPECT_EQ(doh_.queries()[0].path, "/resolve");
  EXPECT_EQ(doh_.queries()[0].name, kName);
  EXPECT_EQ(doh_.queries()[0].type, "TXT");
  EXPECT_EQ(count_with(log_lines(), std::string("ACME TXT record visible in public DNS name=") + kName +
                                        " resolver=" + doh_.base() + "/resolve"),
            1u);
}

TEST_F(WaitForTxt, ServerErrorWithTheValueCountsAndFailuresMoveOn) {
  // The first resolver fails, the second answers 500 with the value.
  doh_.script("/resolve", {Reply{200, "not json"}});
  doh_.script("/dns-query", {Reply{500, answer(std::string("\"") + kValue + "\"")}});
  auto [seen, took] = wait();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(stepped_near(took, 10s)) << took.count();
  EXPECT_EQ(count_with(log_lines(), "resolver=" + doh_.base() + "/dns-query"), 1u);
}

TEST_F(WaitForTxt, ValueAppearingLaterIsSeenAtTheNextPass) {
  doh_.script("/resolve", {Reply{200, answer(kValue)}, Reply{200, answer(kValue)}});
  doh_.set_cname_first(true);
  std::thread later([&] {
    wait_for([&] { return doh_.queries().size() >= 4; }, 20s);
    duck_.txt()->set(kName, kValue);
  });
  auto [seen, took] = wait();
  later.join();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_GE(took, 4s + 10s);
}

TEST_F(WaitForTxt, NeverSeenFailsAfterTheFirstPassPastTheLimit) {
  auto [seen, took] = wait(4000ms);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error(),
            std::string("TXT record for ") + kName +
                " did not appear in public DNS within 120s; DuckDNS may be slow or down, try again later");
  EXPECT_TRUE(stepped_near(took, 120s, 4s)) << took.count();
  // Passes at 0, 4, ... 120 s (a late step may end it one pass early).
  EXPECT_GE(doh_.queries().size(), 2u * 30u);
  EXPECT_LE(doh_.queries().size(), 2u * 31u);
}

}  // namespace
}  // namespace hostdesk::test
