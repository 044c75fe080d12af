#include "bundled/bundled.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

// Defined by the assembler file the build generates (empty without a carried frpc).
extern "C" const unsigned char zarn_bundled_frpc_start[];
extern "C" const unsigned long long zarn_bundled_frpc_size;
// The carried bytes' SHA-256 digest, computed by the build.
extern "C" const unsigned char zarn_bundled_frpc_digest[32];

namespace zarn::bundled {

namespace {

namespace fs = std::filesystem;

using Digest = std::array<unsigned char, 32>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(const void* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  // Empty when libcrypto failed, so that no two failed digests compare equal.
  std::optional<Digest> Final() {
    Digest d{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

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
  std::array<char, 64 * 1024> buf;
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
  // Joined and cleaned lexically: "./data" gives "data/bin/frpc.exe".
  const std::string binDir = (fs::path(dataDir) / "bin").lexically_normal().string();
  if (auto r = platform::MakeDirs(binDir); !r) return Fail(r.error());
  const std::string target = (fs::path(binDir) / name).lexically_normal().string();

  // An identical file is never rewritten, also while an frpc runs from it.
  auto want = digestOf(content);
  if (want) {
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    if (!ec && size == content.size() && digestOfFile(target) == want) return target;
  }

  const std::string tmp = target + ".tmp";
  if (auto r = platform::WriteFile(tmp, content, 0755); !r) return Fail(r.error());
  // An old temporary file keeps its mode when truncated; the executable needs 0755.
  std::error_code permEc;
  fs::permissions(tmp, static_cast<fs::perms>(0755), fs::perm_options::replace, permEc);

  auto renamed = rename(tmp, target);
  if (renamed) return target;

  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::exists(target, ec)) return Fail(renamed.error());
  log::Warn("内嵌 frp 二进制更新失败，继续使用现有文件", {{"path", target}, log::Err(renamed.error())});
  return target;
}

Result<std::string> extractBundledFrpc(const config::Config& cfg) {
  return extractBundledFrpc(cfg, BundledContent());
}

Result<std::string> extractBundledFrpc(const config::Config& cfg, std::string_view content) {
  if (content.empty()) return std::string();
  if (auto r = platform::MakeDirs(cfg.DataDir); !r) return Fail(r.error());
  return Extract(cfg.DataDir, "frpc.exe", content);
}

Result<std::string> ensureBundledFrpc(const config::Config& cfg) {
  return ensureBundledFrpc(cfg, BundledContent());
}

Result<std::string> ensureBundledFrpc(const config::Config& cfg, std::string_view content) {
  if (content.empty()) return std::string();
  const std::string& bin = cfg.FrpcBin;
  if (bin.empty() || bin == "frpc" || bin == "frpc.exe") return extractBundledFrpc(cfg, content);
  std::error_code ec;
  auto st = fs::status(bin, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return std::string();
  // The same search the frpc process manager starts it with.
  if (platform::LookPath(bin)) return std::string();
  return extractBundledFrpc(cfg, content);
}

}  // namespace zarn::bundled
