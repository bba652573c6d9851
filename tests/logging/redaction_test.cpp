// Secrets never show: every occurrence, nested and overlapping ones whole.
#include "logging/redaction.h"

#include <gtest/gtest.h>

#include <thread>

namespace hostdesk::logging {
namespace {

// One text to redact with a list of its own; the order of secrets matters because the result must
// not depend on it.
struct Case {
  const char* name;
  std::vector<std::string> secrets;  // in registration order
  std::string text;
  std::string want;
};

// Matches that share characters melt into one marker: in "<abcdef>" the secrets cover characters 1
// to 4 and 3 to 6, and the outer brackets belong to the text. Matches that merely touch keep a
// marker each. "dact" also occurs inside "<redacted>", so a second pass over the output would
// damage the marker.
TEST(Redaction, ReplacesEveryRegisteredSecret) {
  const std::vector<Case> cases = {
      {"nothing registered", {}, "token abcd", "token abcd"},
      {"every occurrence", {"s3cr3t"}, "s3cr3t and s3cr3t!", "<redacted> and <redacted>!"},
      {"adjacent occurrences", {"abcd"}, "abcdabcd", "<redacted><redacted>"},
      {"inner registered first", {"bcd", "abcdef"}, "x abcdef y bcd", "x <redacted> y <redacted>"},
      {"outer registered first", {"abcdef", "bcd"}, "x abcdef y bcd", "x <redacted> y <redacted>"},
      {"overlapping secrets hidden as one", {"abcd", "cdef"}, "<abcdef>", "<<redacted>>"},
      {"marker is not scanned again", {"abcd", "dact"}, "abcd", "<redacted>"},
      {"not found", {"zzzz"}, "plain text", "plain text"},
      {"empty text", {"abcd"}, "", ""},
      {"whole text", {"abcd"}, "abcd", "<redacted>"},
      {"utf-8 secret", {"pässwörd"}, "pw=pässwörd.", "pw=<redacted>."},
  };
  for (const auto& c : cases) {
    // A new list for each row, so that no secret carries over to the next.
    RedactionList list;
    for (const auto& s : c.secrets) list.add(s);
    EXPECT_EQ(list.redact(c.text), c.want) << c.name;
  }
}

TEST(Redaction, ListKeepsOneEntryPerTextInRegistrationOrder) {
  RedactionList list;
  list.add("bbbb");
  list.add("aaaaaa");
  list.add("bbbb");
  list.add("");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"bbbb", "aaaaaa"}));
}

// The same thread redacts before and after the addition, so anything it remembered from the first
// call must not hide the new secret.
TEST(Redaction, ASecretAddedLaterIsSeenByThreadsThatRedactedBefore) {
  RedactionList list;
  list.add("first-secret");
  std::string before;
  std::string after;
  // Hands the turn over: the reader sets 1 after its first call, the main thread adds the secret
  // and sets 2, and only then does the second call start.
  std::atomic<int> step{0};
  std::thread reader([&] {
    before = list.redact("first-secret second-secret");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = list.redact("first-secret second-secret");
  });
  while (step.load() != 1) std::this_thread::yield();
  list.add("second-secret");
  step = 2;
  // before and after are plain strings written by the reader, so they may be compared only after
  // the join.
  reader.join();
  EXPECT_EQ(before, "<redacted> second-secret");
  EXPECT_EQ(after, "<redacted> <redacted>");
}

}  // namespace
}  // namespace hostdesk::logging
