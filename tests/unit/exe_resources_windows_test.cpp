// What Explorer, the loader and the Event Viewer read from zarn-client.exe:
// its version record, its application manifest, its icon and the message
// table the event log source points to. Read from the built program file.
// Whether Windows honours the manifest (the UTF-8 code page, long paths) only
// Windows shows; here its content is checked.
#ifdef _WIN32

#include "platform/windows_api.hpp"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event_log.hpp"
#include "platform/text_windows.hpp"
#include "version.hpp"

namespace zarn {
namespace {

std::wstring programFile() {
  std::string dir = ZARN_BINARY_DIR;
  if (!dir.empty() && dir.front() == '/') dir = "Z:" + dir;  // the build machine's path under Wine
  return platform::win::Widen(dir + "/zarn-client.exe");
}

class ExeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(programFile().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << platform::win::Narrow(programFile()) << ": "
                                << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  std::string resource(LPCWSTR type, int id) {
    HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module_, r);
    const char* p = static_cast<const char*>(LockResource(g));
    return p ? std::string(p, SizeofResource(module_, r)) : std::string();
  }
  HMODULE module_ = nullptr;
};

TEST_F(ExeResources, VersionRecord) {
  const std::wstring file = programFile();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, version::kVersion);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);

  auto field = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT n = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &n) || n == 0)
      return std::string();
    return platform::win::Narrow(value);
  };
  EXPECT_EQ(field(L"ProductName"), "zarn-client");
  EXPECT_EQ(field(L"FileVersion"), version::kVersion);
  EXPECT_EQ(field(L"ProductVersion"), version::kVersion);
  EXPECT_EQ(field(L"OriginalFilename"), "zarn-client.exe");
  EXPECT_FALSE(field(L"CompanyName").empty());
  EXPECT_FALSE(field(L"FileDescription").empty());
}

TEST_F(ExeResources, ManifestAsksForWhatTheProgramNeeds) {
  const std::string manifest =
      resource(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID
  ASSERT_FALSE(manifest.empty());
  for (
      const char* want : {
          R"(level="asInvoker")",
          R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
          R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
      }) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  }
}

TEST_F(ExeResources, IconForExplorer) {
  // The group record lists the images: 16, 32 and 48 pixels.
  const std::string group = resource(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  const unsigned count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
  EXPECT_EQ(count, 3u);
  HICON icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(icon, nullptr) << GetLastError();
  if (icon) DestroyIcon(icon);
}

TEST_F(ExeResources, EventMessageShowsTheRecordsText) {
  // What the Event Viewer does with a record of the source: the message
  // table's text with the record's string put in.
  const std::wstring text = L"zarn-client 服务运行失败: 配置文件不存在";
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
  wchar_t* out = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_,
      platform::kEventMessageId, 0, reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(args));
  ASSERT_GT(n, 0u) << GetLastError();
  std::wstring shown(out, n);
  LocalFree(out);
  while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) shown.pop_back();
  EXPECT_EQ(platform::win::Narrow(shown), platform::win::Narrow(text));
}

}  // namespace
}  // namespace zarn

#endif  // _WIN32
