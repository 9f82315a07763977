/*
 * Checks SHA-224 hashing through its three C steps: init, then updates, then final, which answer 1
 * for success and 0 for failure. Digest runs the whole sequence over a message cut into pieces,
 * and Hex makes the result comparable with known text. The other tests call the steps directly to
 * fix the edges: how far final writes, empty or missing input, and null contexts. Final also
 * releases the context, so it is called after a successful init even when an update has failed.
 */
#include "Sha224.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // The high half goes first, as in the expected strings: 0xd1 becomes 'd' and then '1'.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Feeds message in pieces of at most `piece` bytes; "" when a step fails.
std::string Digest(const std::string& message, size_t piece) {
  sha224_ctx ctx;
  if (sha224_init(&ctx) != 1) return "";
  // An empty message makes no update at all, so its digest comes from init and final alone. piece
  // must be above 0, or at would never advance.
  for (size_t at = 0; at < message.size(); at += piece) {
    const size_t count = std::min(piece, message.size() - at);
    if (sha224_update(&ctx, message.data() + at, count) != 1) {
      unsigned char ignored[SHA224_DIGEST_BYTES];
      // Called for the release alone; its result and the bytes in ignored don't matter.
      sha224_final(&ctx, ignored);
      return "";
    }
  }
  unsigned char digest[SHA224_DIGEST_BYTES];
  if (sha224_final(&ctx, digest) != 1) return "";
  return Hex(digest, sizeof digest);
}

TEST(Sha224, MatchesTheStandardExamples) {
  // SHA-224 pads with at least 1 byte and an 8-byte length: "abc" needs 12 bytes of a 64-byte
  // block, but the 56-byte message needs 65 and so spills into a second block.
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"one block", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {"a million a", std::string(1000000, 'a'),
       "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {"empty", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The added 1 makes a single piece of the message and keeps piece above 0 when it is empty.
    EXPECT_EQ(Digest(c.message, c.message.size() + 1), c.digest);
    // Splitting the input, even at odd sizes, must not change the digest.
    EXPECT_EQ(Digest(c.message, 1000), c.digest);
    if (c.message.size() < 1000) {
      EXPECT_EQ(Digest(c.message, 1), c.digest);
    }
  }
}

TEST(Sha224, FinalWritesExactlyTheDigestBytes) {
  sha224_ctx ctx;
  ASSERT_EQ(sha224_init(&ctx), 1);
  ASSERT_EQ(sha224_update(&ctx, "abc", 3), 1);
  // The 8 extra bytes hold a marker that shows a write past the digest.
  unsigned char out[SHA224_DIGEST_BYTES + 8];
  memset(out, 0xA5, sizeof out);
  ASSERT_EQ(sha224_final(&ctx, out), 1);
  EXPECT_EQ(Hex(out, SHA224_DIGEST_BYTES),
            "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  for (size_t i = SHA224_DIGEST_BYTES; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xA5) << i;
}

TEST(Sha224, EmptyUpdateIsAcceptedWithoutBytes) {
  sha224_ctx ctx;
  ASSERT_EQ(sha224_init(&ctx), 1);
  EXPECT_EQ(sha224_update(&ctx, nullptr, 0), 1);
  unsigned char digest[SHA224_DIGEST_BYTES];
  ASSERT_EQ(sha224_final(&ctx, digest), 1);
  EXPECT_EQ(Hex(digest, sizeof digest), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(Sha224, FinalReleasesTheStateSoLaterStepsFail) {
  sha224_ctx ctx;
  ASSERT_EQ(sha224_init(&ctx), 1);
  unsigned char digest[SHA224_DIGEST_BYTES];
  ASSERT_EQ(sha224_final(&ctx, digest), 1);
  EXPECT_EQ(ctx.state, nullptr);
  EXPECT_EQ(sha224_update(&ctx, "abc", 3), 0);
  EXPECT_EQ(sha224_final(&ctx, digest), 0);
}

TEST(Sha224, FailedUpdateLosesTheDigestAndFinalStillReleases) {
  sha224_ctx ctx;
  ASSERT_EQ(sha224_init(&ctx), 1);
  EXPECT_EQ(sha224_update(&ctx, nullptr, 5), 0);  // bytes missing for a non-empty range
  // The failure sticks: good bytes after it are refused too, since the digest would no longer
  // cover the whole input.
  EXPECT_EQ(sha224_update(&ctx, "abc", 3), 0);
  unsigned char digest[SHA224_DIGEST_BYTES];
  EXPECT_EQ(sha224_final(&ctx, digest), 0);
  EXPECT_EQ(ctx.state, nullptr);
}

TEST(Sha224, NullContextIsRefused) {
  unsigned char digest[SHA224_DIGEST_BYTES];
  EXPECT_EQ(sha224_init(nullptr), 0);
  EXPECT_EQ(sha224_update(nullptr, "abc", 3), 0);
  EXPECT_EQ(sha224_final(nullptr, digest), 0);
}

}  // namespace
