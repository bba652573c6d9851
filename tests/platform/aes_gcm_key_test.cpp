// The keyed AES-256-GCM object against the one-shot functions: the same
// bytes for every message it seals, and no state carried from one message to
// the next (a failed open must not spoil the following one).

#include "platform/crypto/aes_gcm_key.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"

namespace {

using namespace hostdesk::platform;
using namespace hostdesk::platform::crypto;

Bytes sealed_with(AesGcmKey& k, ByteView nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kAesGcmTagSize);
  if (!k.seal_into(nonce, aad, plain, out)) return {};
  return out;
}

TEST(AesGcmKey, SealsAsTheOneShotFunctionAndOpensEachMessage) {
  const auto key = random_array<32>();
  AesGcmKey k(key);
  ASSERT_TRUE(k.valid());
  struct Case {
    std::size_t plain;
    std::size_t aad;
  };
  // Empty, one byte, a voice frame with its 40-byte header, the largest frame.
  const Case cases[] = {{0, 0}, {1, 0}, {100, 40}, {1144, 40}, {17, 3}};
  for (int round = 0; round < 3; ++round) {  // the same object, message after message
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "plaintext " << c.plain << ", aad " << c.aad << ", round " << round);
      const Bytes nonce = random_bytes(kAesGcmNonceSize), aad = random_bytes(c.aad),
                  plain = random_bytes(c.plain);
      const Bytes sealed = sealed_with(k, nonce, aad, plain);
      EXPECT_EQ(sealed, aes256gcm_seal(key, nonce, aad, plain).value());
      Bytes opened(c.plain);
      ASSERT_TRUE(k.open_into(nonce, aad, sealed, opened));
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(AesGcmKey, AFailedOpenLeavesTheNextMessageIntact) {
  const auto key = random_array<32>();
  AesGcmKey k(key);
  const Bytes nonce = random_bytes(kAesGcmNonceSize), aad = random_bytes(40), plain = random_bytes(100);
  const Bytes good = aes256gcm_seal(key, nonce, aad, plain).value();
  Bytes opened(plain.size());
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 1;
    return b;
  };
  EXPECT_FALSE(k.open_into(nonce, aad, flip(good, 0), opened));                // ciphertext
  EXPECT_FALSE(k.open_into(nonce, aad, flip(good, good.size() - 1), opened));  // tag
  EXPECT_FALSE(k.open_into(nonce, flip(aad, 12), good, opened));               // header
  EXPECT_FALSE(k.open_into(flip(nonce, 0), aad, good, opened));
  ASSERT_TRUE(k.open_into(nonce, aad, good, opened));
  EXPECT_EQ(opened, plain);
  // Sealing after failed opens still gives the one-shot result.
  EXPECT_EQ(sealed_with(k, nonce, aad, plain), good);
}

TEST(AesGcmKey, WrongSizesFail) {
  const auto key = random_array<32>();
  AesGcmKey short_key(ByteView(key).first(16));
  EXPECT_FALSE(short_key.valid());
  const Bytes nonce = random_bytes(kAesGcmNonceSize), plain = random_bytes(10);
  Bytes out(plain.size() + kAesGcmTagSize);
  EXPECT_FALSE(short_key.seal_into(nonce, {}, plain, out));

  AesGcmKey k(key);
  EXPECT_FALSE(k.seal_into(ByteView(nonce).first(8), {}, plain, out));
  Bytes small(plain.size());
  EXPECT_FALSE(k.seal_into(nonce, {}, plain, small));
  ASSERT_TRUE(k.seal_into(nonce, {}, plain, out));
  Bytes opened(plain.size());
  EXPECT_FALSE(k.open_into(nonce, {}, ByteView(out).first(kAesGcmTagSize - 1), opened));
  Bytes wrong(plain.size() + 1);
  EXPECT_FALSE(k.open_into(nonce, {}, out, wrong));
  EXPECT_TRUE(k.open_into(nonce, {}, out, opened));
}

}  // namespace
