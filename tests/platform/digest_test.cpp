/*
 * Compares SHA, MD5, HMAC and AES-256-GCM output with fixed expected hex, then checks that altered
 * or wrongly sized GCM input is refused. The two GCM tests share the table kGcm: one seals and
 * opens its rows, the other takes a single row and changes one input at a time. Inputs held as hex
 * pass through unhex to become the bytes the cipher calls take, and hex_encode turns results back
 * for comparison.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/aes_gcm.h"
#include "platform/encoding.h"

namespace {

using namespace hostdesk::platform;
using namespace hostdesk::platform::crypto;

// Takes the decoded value without looking at the result first, so pass it constant, well-formed
// hex only. Two characters make one byte: a 24-character iv becomes 12 bytes.
Bytes unhex(std::string_view s) { return hex_decode(s).value(); }

TEST(Digest, PublishedVectors) {
  // FIPS 180 examples and RFC 1321.
  const std::string abc = "abc";
  // These 56 bytes fill less than one 64-byte block, but the 0x80 marker and the 8-byte length
  // bring them to 65, so padding spills into a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex_encode(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256(two_blocks)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_encode(sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1(two_blocks)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex_encode(md5(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_encode(md5(std::string_view())), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  // 333 is no multiple of the 64-byte block, so block edges fall inside the pieces and update has
  // to carry partial blocks over. The loop makes 30 full pieces (9,990 bytes) and a last one of
  // 10.
  const std::string text(10'000, 'x');
  Digest d(DigestKind::sha256);
  for (std::size_t i = 0; i < text.size(); i += 333) d.update(std::string_view(text).substr(i, 333));
  const auto whole = sha256(text);
  EXPECT_EQ(d.finish(), Bytes(whole.begin(), whole.end()));
  // Bytes left over from the first message would change this digest, so the known answer for "abc"
  // proves that finish starts the object afresh.
  d.update("abc");
  EXPECT_EQ(hex_encode(d.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// The AES-256 cases of the published GCM test vectors (McGrew and Viega,
// as used by NIST's validation suite).
const GcmVector kGcm[] = {
    {"case13_empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14_zero_block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case16_with_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsSealAndOpen) {
  for (const auto& v : kGcm) {
    SCOPED_TRACE(v.name);
    const Bytes key = unhex(v.key), iv = unhex(v.iv), pt = unhex(v.plaintext), aad = unhex(v.aad);
    auto sealed = aes256gcm_seal(key, iv, aad, pt);
    ASSERT_TRUE(sealed);
    // The sealed form is the ciphertext followed directly by the 16-byte tag. For case14 that is
    // 16 + 16 = 32 bytes.
    EXPECT_EQ(hex_encode(*sealed), std::string(v.ciphertext) + v.tag);
    auto opened = aes256gcm_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
  }
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
  // This row is the one with additional data, which flip(aad, 3) needs; the index must follow it
  // if rows are inserted before it.
  const auto& v = kGcm[2];
  const Bytes key = unhex(v.key), iv = unhex(v.iv), aad = unhex(v.aad);
  const Bytes sealed = aes256gcm_seal(key, iv, aad, unhex(v.plaintext)).value();
  // Works on its own copy, so the original stays intact for the next check. XOR with 1 changes the
  // byte whatever its value.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 1;
    return b;
  };
  EXPECT_EQ(aes256gcm_open(key, iv, aad, flip(sealed, 0)).error(), "authentication failed");  // ciphertext
  EXPECT_EQ(aes256gcm_open(key, iv, aad, flip(sealed, sealed.size() - 1)).error(),
            "authentication failed");  // tag
  EXPECT_EQ(aes256gcm_open(key, iv, flip(aad, 3), sealed).error(), "authentication failed");
  EXPECT_EQ(aes256gcm_open(key, flip(iv, 0), aad, sealed).error(), "authentication failed");
  // 15 bytes cannot hold even the 16-byte tag; such input gets the same error as a wrong tag.
  EXPECT_EQ(aes256gcm_open(key, iv, aad, ByteView(sealed).first(15)).error(), "authentication failed");
  EXPECT_FALSE(aes256gcm_seal(ByteView(key).first(16), iv, aad, sealed));  // AES-128 key size refused
  EXPECT_FALSE(aes256gcm_open(key, ByteView(iv).first(8), aad, sealed));
}

}  // namespace
