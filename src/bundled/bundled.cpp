#include "bundled/bundled.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "runtime/log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"

// Defined by the assembler file the build generates (empty without a carried frpc).
extern "C" const unsigned char zarn_bundled_frpc_start[];
extern "C" const unsigned long long zarn_bundled_frpc_size;
// The carried bytes' SHA-256 digest, computed by the build.
extern "C" const unsigned char zarn_bundled_frpc_digest[32];

namespace zarn::bundled {

namespace {

namespace fs = std::filesystem;

using Digest = platform::Sha256Digest;
using platform::Sha256;

std::optional<Digest> digestOf(std::string_view content) {
  // The carried bytes were digested when the program was built.
  if (content.data() == BundledContent().data() && content.size() == BundledContent().size()) {
    Digest d;
    std::copy_n(zarn_bundled_frpc_digest, d.size(), d.begin());
    return d;
  }
  Sha256 h;
  h.Update(content.data(), content.size());
  return h.Final();
}

// The digest of the whole file, or nothing when it cannot be read.
std::optional<Digest> digestOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  std::array<char, std::size_t{64} * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return h.Final();
}

}  // namespace

std::string_view BundledContent() {
  return {reinterpret_cast<const char*>(zarn_bundled_frpc_start),
          static_cast<std::size_t>(zarn_bundled_frpc_size)};
}

Result<std::string> Extract(const std::string& dataDir, const std::string& name, std::string_view content) {
  return ExtractWith(dataDir, name, content, platform::Rename);
}

Result<std::string> ExtractWith(const std::string& dataDir, const std::string& name, std::string_view content,
                                const RenameFunc& rename) {
  if (content.empty()) return Fail("内嵌二进制内容为空");
  // Joined with an empty folder, "bin" would land in the working directory
  // (for a service, the system folder): refused, as creating "" fails.
  if (dataDir.empty()) return Fail("数据目录 (data_dir) 为空");
  // Joined and cleaned lexically: "./data" gives "data/bin/frpc.exe".
  const std::string binDir = (fs::path(dataDir) / "bin").lexically_normal().string();
  if (auto r = platform::MakeDirs(binDir); !r) return Fail(r.error());
  const std::string target = (fs::path(binDir) / name).lexically_normal().string();

  // An identical file is never rewritten, also while an frpc runs from it.
  // The target only ever changes by a whole-file rename, so reading it needs
  // no lock.
  auto want = digestOf(content);
  auto identical = [&] {
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    return want && !ec && size == content.size() && digestOfFile(target) == want;
  };
  if (identical()) return target;

  // Another program instance may be writing the same file (extract while the
  // service starts): one writer at a time, each looking again once it holds
  // the lock, so none truncates the temporary file under another's rename.
  auto lock = platform::FileLock::Acquire(target + ".lock");
  if (!lock) return Fail(lock.error());
  if (identical()) return target;

  const std::string tmp = target + ".tmp";
  // On disk before the rename, so a crash cannot leave a renamed empty file.
  if (auto r = platform::WriteFileDurable(tmp, content, 0755); !r) return Fail(r.error());

  auto renamed = rename(tmp, target);
  if (renamed) return target;

  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::exists(target, ec)) return Fail(renamed.error());
  log::Warn("内嵌 frp 二进制更新失败，继续使用现有文件", {{"path", target}, log::Err(renamed.error())});
  return target;
}

Result<std::string> ExtractBundledFrpc(const config::Config& cfg) {
  return ExtractBundledFrpc(cfg, BundledContent());
}

Result<std::string> ExtractBundledFrpc(const config::Config& cfg, std::string_view content) {
  if (content.empty()) return std::string();
  if (auto r = platform::MakeDirs(cfg.DataDir); !r) return Fail(r.error());
  return Extract(cfg.DataDir, "frpc.exe", content);
}

Result<std::string> EnsureBundledFrpc(const config::Config& cfg) {
  return EnsureBundledFrpc(cfg, BundledContent());
}

bool UsesCarriedFrpc(const config::Config& cfg, std::string_view content) {
  if (content.empty()) return false;
  const std::string& bin = cfg.FrpcBin;
  if (bin.empty() || bin == "frpc" || bin == "frpc.exe") return true;
  std::error_code ec;
  auto st = fs::status(bin, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return false;
  // The same search the frpc process manager starts it with.
  return !platform::LookPath(bin);
}

std::string CarriedFrpcPath(const config::Config& cfg) {
  return (fs::path(cfg.DataDir) / "bin" / "frpc.exe").lexically_normal().string();
}

Result<std::string> EnsureBundledFrpc(const config::Config& cfg, std::string_view content) {
  if (!UsesCarriedFrpc(cfg, content)) return std::string();
  return ExtractBundledFrpc(cfg, content);
}

}  // namespace zarn::bundled
