// The program's text on a Windows console and on a pipe: a console gets
// UTF-16 characters (read back from a screen buffer of its own), a pipe the
// UTF-8 bytes unchanged, with no code-page conversion and no CR added.
// How a real console renders the characters (its font, code page 936 or 437)
// only a Windows machine shows; under Wine the screen buffer holds what was
// written, which is what is checked here. The console case needs a terminal:
// tests/e2e/wine/console.sh runs it under one.
#ifdef _WIN32

#include "platform/windows_api.hpp"
#include <gtest/gtest.h>

#include <string>

#include "platform/console.hpp"
#include "platform/console_windows.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {
namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 16)); }
  ~Pipe() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  // Everything written once the write end is closed.
  std::string Drain() {
    CloseHandle(write);
    write = nullptr;
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
};

const std::string kChinese = "配置文件不存在: C:\\数据\\zarn-client.toml ✓ 𝄞\n";

TEST(ConsoleOutput, PipeGetsTheUtf8BytesUnchanged) {
  Pipe p;
  EXPECT_FALSE(win::IsConsole(p.write));
  ASSERT_TRUE(win::WriteToHandle(p.write, kChinese));
  EXPECT_EQ(p.Drain(), kChinese);
}

TEST(ConsoleOutput, StandardOutputRedirectedToAPipeGetsTheBytes) {
  Pipe p;
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, p.write));
  const bool ok = WriteStd(StdStream::Out, kChinese);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Drain(), kChinese);
}

TEST(ConsoleOutput, ConsoleGetsUtf16Characters) {
  // A headless Wine process gets no working console of its own (AllocConsole
  // makes one that accepts nothing): tests/e2e/wine/console.sh runs this test
  // under a terminal, where Wine gives it a console.
  if (!win::IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) GTEST_SKIP() << "standard output is no console";
  // Code page 437 as on an English Windows: bytes written as they are would
  // come back as box-drawing characters, not as the Chinese text.
  const UINT savedCp = GetConsoleOutputCP();
  ASSERT_TRUE(SetConsoleOutputCP(437));
  HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE) << "no console screen buffer: " << GetLastError();
  EXPECT_TRUE(win::IsConsole(screen));
  struct Case {
    std::string utf8;
    std::wstring shown;
  };
  const Case cases[] = {
      {"中文界面", L"中文界面"},
      {"状态 ✓ 𝄞", L"状态 ✓ \U0001D11E"},
      // A byte that is no UTF-8 shows as the replacement character, the rest stays.
      {"a\xff"
       "b",
       L"a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const COORD home{0, 0};
    ASSERT_TRUE(SetConsoleCursorPosition(screen, home));
    DWORD n = 0;
    ASSERT_TRUE(FillConsoleOutputCharacterW(screen, L' ', 200, home, &n));
    ASSERT_TRUE(win::WriteToHandle(screen, c.utf8));
    std::wstring back(c.shown.size(), L'\0');
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, back.data(), static_cast<DWORD>(back.size()), home, &n));
    back.resize(n);
    EXPECT_EQ(win::Narrow(back), win::Narrow(c.shown));
  }
  CloseHandle(screen);
  SetConsoleOutputCP(savedCp);
}

}  // namespace
}  // namespace zarn::platform

#endif  // _WIN32
