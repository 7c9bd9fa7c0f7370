/*
 * Checks SHA-256 against known digests through the text, byte-span and incremental forms, then the
 * helpers that validate and write lower-case hex. Each table input goes through all three forms,
 * so they must agree with one another as well as with the expected text.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace pavo::hash {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                                       c.input.size())),
              c.hex);
    // Fed in uneven pieces, the incremental form gives the same digest.
    Sha256 h;
    std::size_t at = 0;
    // The steps grow as 1, 4, 13, 40, 121 and so on, capped by what is left, so pieces end at
    // uneven offsets within the 64-byte blocks. The 56-byte message is split into 1, 4, 13 and 38.
    // Empty input skips the loop and is finished without an update.
    for (std::size_t step = 1; at < c.input.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, c.input.size() - at);
      h.update(std::string_view(c.input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(h.finish_hex(), c.hex);
    // After finishing, the object hashes a fresh message.
    h.update("abc");
    EXPECT_EQ(lower_hex(std::string_view(reinterpret_cast<const char*>(h.finish().data()), 32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(HashText, Validity) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {good, true},
      {std::string(kGenesisHash), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_hash_text(c.text), c.valid) << c.text;

  // The two numbers bound the length in characters: ten digits exceed 8 although they stand for
  // five bytes. An odd length is refused even within the bounds.
  EXPECT_TRUE(valid_lower_hex("", 0, 8));
  EXPECT_TRUE(valid_lower_hex("00ff", 2, 8));
  EXPECT_FALSE(valid_lower_hex("0ff", 0, 8));
  EXPECT_FALSE(valid_lower_hex("00FF", 0, 8));
  EXPECT_FALSE(valid_lower_hex("00ff00ff00", 0, 8));
  EXPECT_FALSE(valid_lower_hex("", 2, 8));
}

TEST(HashText, LowerHexOfBytes) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lower_hex(std::span<const std::uint8_t>(bytes)), "000fa5ff");
  // Where char is signed, 0xfe is negative, and it must still come out as "fe".
  EXPECT_EQ(lower_hex(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(lower_hex(std::string_view()), "");
}

}  // namespace
}  // namespace pavo::hash
