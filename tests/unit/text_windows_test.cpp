// Command lines built for CreateProcess and the service manager must read
// back as the same arguments: Windows hands a program one string, and the
// program's runtime splits it again.
#ifdef _WIN32

#include "platform/windows_api.hpp"
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/text_windows.hpp"

namespace zarn::platform::win {
namespace {

std::vector<std::wstring> split(const std::wstring& commandLine) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &n);
  std::vector<std::wstring> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

TEST(QuoteArg, ReadsBackAsTheSameArgument) {
  const std::wstring args[] = {
      L"C:\\Program Files\\zarn\\zarn-client.toml",
      L"C:\\zarn\\zarn-client.toml",
      L"",
      L"tab\there",
      L"ends with a backslash\\",
      L"C:\\dir with space\\",
      L"say \"hi\"",
      L"back\\\\\"slashes",
      L"\\\\server\\share\\z.toml",
      L"中文 路径\\配置.toml",
  };
  for (bool always : {false, true}) {
    for (const auto& a : args) {
      SCOPED_TRACE(Narrow(a) + (always ? " (always quoted)" : ""));
      // The first argument is the program, which CommandLineToArgvW reads by other rules.
      const auto got = split(L"prog.exe " + QuoteArg(a, always) + L" -c " + QuoteArg(a, always));
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[1], a);
      EXPECT_EQ(got[2], L"-c");
      EXPECT_EQ(got[3], a);
    }
  }
  EXPECT_EQ(QuoteArg(L"plain", true), L"\"plain\"");
  EXPECT_EQ(QuoteArg(L"plain"), L"plain");
}

// The program's own path comes first; the manager reads it up to the closing
// quote, so a path with spaces must be quoted whole.
TEST(QuoteArg, ProgramPathWithSpacesStaysOneArgument) {
  const std::wstring exe = L"C:\\Program Files\\zarn client\\zarn-client.exe";
  const auto got =
      split(QuoteArg(exe, true) + L" -c " + QuoteArg(L"C:\\Program Files\\zarn client\\z.toml", true));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], exe);
}

}  // namespace
}  // namespace zarn::platform::win

#endif  // _WIN32
