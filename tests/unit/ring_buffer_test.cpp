#include "frpc/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarn::frpc {
namespace {

using Lines = std::vector<std::string>;

struct WriteCase {
  const char* name;
  std::vector<std::string> writes;
  Lines want;
};

TEST(RingBuffer, SplitsWritesIntoLines) {
  const WriteCase cases[] = {
      {"empty ring", {}, {}},
      {"line continued by the next write", {"abc", "def\n"}, {"abcdef"}},
      {"carriage returns at the end removed", {"a\r\r\n"}, {"a"}},
      {"carriage return inside stays", {"a\rb\n"}, {"a\rb"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"no line feed leaves lines unchanged", {"x\n", "partial"}, {"x"}},
      {"several lines in one write", {"one\ntwo\nthr", "ee\n"}, {"one", "two", "three"}},
      {"line feed alone ends a pending line", {"tail", "\n"}, {"tail"}},
      {"CR-only line becomes empty", {"\r\n"}, {""}},
      {"bytes kept as received", {std::string("\xff\xfe\x00z\n", 5)}, {std::string("\xff\xfe\x00z", 4)}},
  };
  for (const auto& c : cases) {
    RingBuffer ring;
    for (const auto& w : c.writes) EXPECT_EQ(ring.Write(w), w.size()) << c.name;
    EXPECT_EQ(ring.Lines(), c.want) << c.name;
  }
}

TEST(RingBuffer, KeepsTheNewest400Lines) {
  RingBuffer ring;
  for (int i = 1; i <= 401; ++i) ring.Write("line " + std::to_string(i) + "\n");
  auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 401");

  // One write carrying more lines than the limit keeps the last ones of it.
  RingBuffer small(3);
  small.Write("a\nb\nc\nd\ne\n");
  EXPECT_EQ(small.Lines(), (Lines{"c", "d", "e"}));
}

TEST(RingBuffer, CutsOverlongPendingLine) {
  RingBuffer ring(400, 8);
  ring.Write("0123456");  // within the cap: still pending
  EXPECT_TRUE(ring.Lines().empty());
  ring.Write("789abcdefghijklmnopq");  // 27 bytes pending: three 8-byte pieces cut
  EXPECT_EQ(ring.Lines(), (Lines{"01234567", "89abcdef", "ghijklmn"}));
  ring.Write("\n");
  EXPECT_EQ(ring.Lines().back(), "opq");

  // The default cap is 64 KiB; a megabyte without line feeds stays bounded.
  RingBuffer big;
  std::string chunk(4096, 'x');
  for (int i = 0; i < 256; ++i) big.Write(chunk);
  auto lines = big.Lines();
  ASSERT_EQ(lines.size(), 15u);  // 1 MiB = 16 pieces: 15 cut, the last one still pending
  for (const auto& l : lines) EXPECT_EQ(l.size(), RingBuffer::kDefaultMaxPending);
}

TEST(RingBuffer, ConcurrencyWritersAndReaderKeepWholeLines) {
  RingBuffer ring;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring] {
      for (int i = 0; i < 500; ++i) ring.Write("w\n");
    });
  }
  std::jthread reader([&ring] {
    for (int i = 0; i < 200; ++i) (void)ring.Lines();
  });
  writers.clear();
  reader.join();
  auto lines = ring.Lines();
  EXPECT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(l, "w");
}

}  // namespace
}  // namespace zarn::frpc
