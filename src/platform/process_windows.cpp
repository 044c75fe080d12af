// Child processes on Windows: CreateProcessW with a hidden window, the null
// device as standard input, two pipes for the output, and a job object that ends
// the child when we end (the job is closed with our last handle, also when we
// are killed). The child starts suspended and runs only once it is in the job.

#include "platform/windows_api.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text_windows.hpp"

namespace zarn::platform {

using win::Narrow;
using win::QuoteArg;
using win::UniqueHandle;
using win::Widen;

namespace {

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> executableExtensions() {
  std::wstring list = L".com;.exe;.bat;.cmd";
  DWORD n = ::GetEnvironmentVariableW(L"PATHEXT", nullptr, 0);
  if (n > 0) {
    std::wstring v(n, L'\0');
    v.resize(::GetEnvironmentVariableW(L"PATHEXT", v.data(), n));
    if (!v.empty()) list = v;
  }
  std::vector<std::wstring> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(L';', pos);
    std::wstring e = list.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
    for (auto& c : e) c = static_cast<wchar_t>(::towlower(c));
    if (!e.empty()) out.push_back(e.front() == L'.' ? e : L"." + e);
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return out;
}

// The file itself when it already carries an executable extension, else the
// first of file + extension that exists.
bool findExecutable(const std::wstring& file, const std::vector<std::wstring>& exts, std::wstring& found) {
  std::wstring lower = file;
  for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
  for (const auto& e : exts) {
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0 &&
        isFile(file)) {
      found = file;
      return true;
    }
  }
  for (const auto& e : exts) {
    if (isFile(file + e)) {
      found = file + e;
      return true;
    }
  }
  return false;
}

}  // namespace

struct ChildProcess::Native {
  UniqueHandle process;
  UniqueHandle job;
  std::mutex mu;
  bool waited = false;
};

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) out.push_back(Narrow(p));
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  const auto exts = executableExtensions();
  const std::wstring wname = Widen(name);
  std::wstring found;
  if (name.find_first_of(":\\/") != std::string::npos) {
    if (findExecutable(wname, exts, found)) return Narrow(found);
    return Fail(Error("exec: \"" + name + "\": file does not exist"));
  }
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::size_t pos = 0;
  while (!name.empty() && pos <= path.size()) {
    std::size_t end = path.find(L';', pos);
    std::wstring dir = path.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!dir.empty() && findExecutable(dir + L"\\" + wname, exts, found)) return Narrow(found);
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return Fail(Error("exec: \"" + name + "\": executable file not found in %PATH%"));
}

Result<std::string> LookPathOrBesideProgram(const std::string& name) {
  auto found = LookPath(name);
  if (found || name.empty() || name.find_first_of(":\\/") != std::string::npos) return found;
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return found;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() >= 32768) return found;
    self.resize(self.size() * 2);
  }
  const std::size_t slash = self.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return found;
  std::wstring beside;
  if (findExecutable(self.substr(0, slash + 1) + Widen(name), executableExtensions(), beside)) {
    return Narrow(beside);
  }
  return found;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& command) {
  auto path = LookPath(command.program);
  if (!path) return Fail(path.error());
  const std::string execFail = "fork/exec " + *path + ": ";
  auto lastError = [&] {
    return Fail(Error(execFail + SystemErrorText(static_cast<int>(::GetLastError()))));
  };

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return lastError();
  UniqueHandle outR(r), outW(w);
  if (!::CreatePipe(&r, &w, &inherit, 0)) return lastError();
  UniqueHandle errR(r), errW(w);
  // Our read ends stay with us.
  ::SetHandleInformation(outR.Get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR.Get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.Get()) return lastError();

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Get()) return lastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return lastError();
  }

  // Only these three handles are inherited, whatever else is inheritable in this
  // process at the moment (another thread may be starting a child too).
  HANDLE inherited[3] = {nul.Get(), outW.Get(), errW.Get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return lastError();
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    return lastError();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.Get();
  si.StartupInfo.hStdOutput = outW.Get();
  si.StartupInfo.hStdError = errW.Get();
  si.lpAttributeList = attrs;

  std::wstring cmdline = QuoteArg(Widen(command.program));
  for (const auto& a : command.args) cmdline += L" " + QuoteArg(Widen(a));
  std::wstring envBlock;
  for (const auto& e : command.env) {
    envBlock += Widen(e);
    envBlock.push_back(L'\0');
  }
  if (envBlock.empty()) envBlock.push_back(L'\0');
  envBlock.push_back(L'\0');

  PROCESS_INFORMATION pi{};
  const std::wstring wpath = Widen(*path);
  if (!::CreateProcessW(
          wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          envBlock.data(), nullptr, &si.StartupInfo, &pi)) {
    return lastError();
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.Get(), process.Get())) {
    auto err = lastError();
    ::TerminateProcess(process.Get(), 1);
    ::WaitForSingleObject(process.Get(), INFINITE);
    return err;
  }
  ::ResumeThread(thread.Get());

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->native_ = std::make_unique<Native>();
  child->native_->process = std::move(process);
  child->native_->job = std::move(job);
  child->pid_ = static_cast<std::int64_t>(pi.dwProcessId);
  child->stdout_ = PipeReader(reinterpret_cast<std::intptr_t>(outR.Release()));
  child->stderr_ = PipeReader(reinterpret_cast<std::intptr_t>(errR.Release()));
  return child;
}

ChildProcess::~ChildProcess() {
  if (!native_) return;
  std::lock_guard lock(native_->mu);
  ::TerminateJobObject(native_->job.Get(), 1);
  if (!native_->waited) ::WaitForSingleObject(native_->process.Get(), INFINITE);
  // Closing the job ends anything the child left running in it.
}

// The whole job, not only the child: a process the child started holds copies
// of the output pipes, and the readers would wait for it to end on its own.
// Ending the job stays safe after the child was waited for (no id is reused).
void ChildProcess::Terminate() {
  std::lock_guard lock(native_->mu);
  ::TerminateJobObject(native_->job.Get(), 1);
}

void ChildProcess::Kill() {
  Terminate();
}

Status ChildProcess::Wait() {
  HANDLE h = native_->process.Get();
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    return Fail(Error("wait: " + SystemErrorText(static_cast<int>(::GetLastError()))));
  }
  DWORD code = 0;
  BOOL ok = ::GetExitCodeProcess(h, &code);
  {
    std::lock_guard lock(native_->mu);
    native_->waited = true;
  }
  if (!ok) return Fail(Error("GetExitCodeProcess: " + SystemErrorText(static_cast<int>(::GetLastError()))));
  if (code == 0) return {};
  return Fail(Error(ExitCodeText(code)));
}

PipeReader::~PipeReader() {
  Close();
}

PipeReader::PipeReader(PipeReader&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

bool PipeReader::IsOpen() const {
  return handle_ != -1;
}

void PipeReader::Close() {
  if (handle_ != -1) UniqueHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))).Reset();
}

Result<std::size_t> PipeReader::Read(char* buf, std::size_t cap, std::stop_token /*stop*/) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(cap, 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &n, nullptr)) {
      if (n > 0) return static_cast<std::size_t>(n);
      continue;  // a zero-length write on the other end, not the end of the stream
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Fail(Error("read |0: " + SystemErrorText(static_cast<int>(err))));
  }
}

}  // namespace zarn::platform
