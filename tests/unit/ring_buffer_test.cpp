#include "frpc/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

// Each writer writes whole, numbered lines, one per write; a line torn apart or
// mixed with another writer's line no longer reads as one of them.
TEST(RingBuffer, ConcurrencyWritersAndReaderKeepWholeLines) {
  constexpr int kWriters = 4, kLinesEach = 2000;
  const std::string pad(60, '.');
  auto lineOf = [&](int writer, int i) {
    return "w" + std::to_string(writer) + " " + std::to_string(i) + pad;
  };
  // Every line is whole and each writer's lines come in its own order, without gaps.
  auto check = [&](const Lines& lines, bool toTheEnd) {
    int next[kWriters];
    for (int& n : next) n = -1;
    for (const auto& l : lines) {
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "w%d %d", &w, &i), 2) << l;
      ASSERT_TRUE(w >= 0 && w < kWriters && i >= 0 && i < kLinesEach) << l;
      ASSERT_EQ(l, lineOf(w, i));
      if (next[w] >= 0) {
        ASSERT_EQ(i, next[w]) << "writer " << w;
      }
      next[w] = i + 1;
    }
    if (toTheEnd) {
      for (int w = 0; w < kWriters; ++w)
        EXPECT_TRUE(next[w] == -1 || next[w] == kLinesEach) << "writer " << w;
    }
  };
  RingBuffer ring;
  std::atomic<bool> go{false}, done{false};
  std::jthread reader([&] {
    while (!done && !::testing::Test::HasFailure()) check(ring.Lines(), false);
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        while (!go) std::this_thread::yield();  // all start together, so their writes overlap
        for (int i = 0; i < kLinesEach; ++i) ring.Write(lineOf(t, i) + "\n");
      });
    }
    go = true;
  }
  done = true;
  reader.join();
  auto lines = ring.Lines();
  EXPECT_EQ(lines.size(), RingBuffer::kDefaultMaxLines);
  check(lines, true);
}

}  // namespace
}  // namespace zarn::frpc
