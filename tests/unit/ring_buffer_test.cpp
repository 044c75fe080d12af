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

// A line longer than the limit is kept cut, as soon as it passes the limit, and
// the rest of it up to its line feed is dropped: not kept as further lines.
TEST(RingBuffer, CutsOverlongLines) {
  const WriteCase cases[] = {
      {"exactly the limit", {"01234567\n"}, {"01234567"}},
      {"the limit and a carriage return", {"01234567\r\n"}, {"01234567"}},
      {"one byte over", {"012345678\n"}, {"01234567…"}},
      {"over, then more lines", {"0123456789abcdef\nok\n"}, {"01234567…", "ok"}},
      {"over across writes, cut before its line feed", {"0123", "456789", "abcdef"}, {"01234567…"}},
      {"the rest dropped up to the line feed",
       {"0123456789", "abcdef", "ghi\nnext\n"},
       {"01234567…", "next"}},
      {"within the limit: pending", {"0123456"}, {}},
      {"cut before a character that does not fit", {"0123456\u00e9x\n"}, {"0123456…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer ring(400, 8);
    for (const auto& w : c.writes) ring.Write(w);
    EXPECT_EQ(ring.Lines(), c.want);
  }

  // 30 MB without a line feed, written as a pipe delivers it: one line of the
  // default limit, and the 400 newest lines of such output stay near 400 KiB.
  RingBuffer big;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 480; ++i) big.Write(chunk);
  auto lines = big.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(RingBuffer::kDefaultMaxLineBytes, 'x') + "…");
  for (int i = 0; i < 500; ++i) {
    big.Write("\n");
    big.Write(chunk);
  }
  std::size_t total = 0;
  for (const auto& l : big.Lines()) total += l.size();
  EXPECT_LE(total, 400u * (RingBuffer::kDefaultMaxLineBytes + 3));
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
