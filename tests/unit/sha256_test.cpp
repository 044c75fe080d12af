// SHA-256 against published test vectors, fed whole and in uneven pieces (the
// carried frpc's file is digested in 64 KiB reads, the carried bytes at once).

#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Hex(const zarn::platform::Sha256Digest& d) {
  std::string s;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

struct Vector {
  std::string input;
  std::string digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // Two blocks after padding.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20) + " (" + std::to_string(v.input.size()) + " bytes)");
    zarn::platform::Sha256 whole;
    whole.Update(v.input.data(), v.input.size());
    auto d = whole.Final();
    ASSERT_TRUE(d);
    EXPECT_EQ(Hex(*d), v.digest);

    // Pieces of 1, 63, 64, 65 and 65,536 bytes in turn, across block edges.
    zarn::platform::Sha256 pieces;
    const std::size_t sizes[] = {1, 63, 64, 65, 65536};
    std::size_t at = 0;
    for (std::size_t i = 0; at < v.input.size(); ++i) {
      const std::size_t n = std::min(sizes[i % 5], v.input.size() - at);
      pieces.Update(v.input.data() + at, n);
      at += n;
    }
    auto p = pieces.Final();
    ASSERT_TRUE(p);
    EXPECT_EQ(Hex(*p), v.digest);
  }
}

TEST(Sha256Test, FinalGivesNothingTheSecondTime) {
  zarn::platform::Sha256 h;
  h.Update("abc", 3);
  ASSERT_TRUE(h.Final());
  EXPECT_FALSE(h.Final());
}

}  // namespace
