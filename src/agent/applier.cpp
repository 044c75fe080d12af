#include "agent/applier.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "frpc/manager.hpp"
#include "platform/fs.hpp"
#include "runtime/log.hpp"

namespace zarn::agent {

namespace {

// The way out when frpc cannot be found, after the error that says so.
constexpr const char* kFrpcMissingHint =
    "（请安装 frp 的 frpc 0.52 或更新版本，或在配置文件中把 frpc_bin 设为 frpc 的路径）";

bool FrpcMissing(const std::string& text) {
  return text.find("executable file not found") != std::string::npos ||
         text.find("file does not exist") != std::string::npos ||
         (text.find("fork/exec ") != std::string::npos &&
          text.find("no such file or directory") != std::string::npos);
}

// A start's error, with the way out when frpc is missing.
Status WithFrpcHint(Status r) {
  if (r || !FrpcMissing(r.error().Message())) return r;
  return Fail(r.error().Message() + kFrpcMissingHint);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Applier::Applier(const config::Config& cfg, std::unique_ptr<FrpcControl> frpc,
                 std::function<Result<std::string>()> resolveProgram, Counters& counters,
                 ActivityLog& activity)
    : cfg_(cfg),
      frpc_(std::move(frpc)),
      counters_(counters),
      activity_(activity),
      resolveProgram_(std::move(resolveProgram)) {}

Applier::Turn Applier::Begin() {
  Turn t;
  t.lock_ = std::unique_lock(turnMu_);
  std::lock_guard lock(cutMu_);
  cut_ = std::stop_source();
  t.cut_ = cut_.get_token();
  return t;
}

void Applier::CutShort() {
  std::lock_guard lock(cutMu_);
  cut_.request_stop();
}

std::string Applier::Version() const {
  std::lock_guard lock(infoMu_);
  return version_;
}

std::string Applier::CarriedProgram() const {
  std::lock_guard lock(infoMu_);
  return carried_;
}

Result<bool> Applier::Apply(Turn& turn, const protocol::ClientConfigResponse& answer,
                            const std::string& clientKey) {
  const std::stop_token cut = turn.Cut();
  RenderInputs settings;
  settings.clientKey = clientKey;
  settings.proxyUrl = cfg_.ProxyURL;
  settings.adminAddr = cfg_.FrpcAdminAddr;
  settings.adminUser = cfg_.FrpcAdminUser;
  settings.adminPassword = cfg_.FrpcAdminPassword;
  if (settings.adminPassword.empty()) return Fail("frpc 本地管理密码为空，请重新初始化配置");

  auto text = RenderFrpcConfig(settings, answer);
  if (!text) return Fail(text.error());

  if (auto r = platform::MakeDirs(frpc::DirOf(cfg_.FrpcConfigPath)); !r) return Fail(r.error());
  // The file the running frpc was given, put back when frpc refuses the new one:
  // the next start of frpc (a crash, a reboot) then runs what runs now.
  const bool running = frpc_->Running();
  const std::string previous = running ? ReadFileOrEmpty(cfg_.FrpcConfigPath) : std::string();
  const std::optional<CommonSettings> previousWritten = written_;
  if (auto r = platform::WriteFileAtomic(cfg_.FrpcConfigPath, *text, 0600); !r) return Fail(r.error());
  const CommonSettings common = CommonSettingsOf(settings, answer);
  written_ = common;
  // frpc started on a file this run did not write (left by an earlier run, the
  // operator's start before the first answer) runs these very settings when
  // that file has the bytes just rendered: a reload serves, as for any other.
  if (running && !started_ && previous == *text) started_ = common;

  // Cut short, the application leaves frpc to the operator's action and records
  // nothing: the file on disk is the new one, and the server answers this
  // configuration again at the next request, which asks for the old version.
  if (cut.stop_requested()) return false;
  if (!running) {
    if (auto r = start(); !r) return Fail(r.error());
  } else if (started_ != common) {
    // A reload applies only the proxy list; server, token, identity, log and
    // admin settings are read when frpc starts.
    log::Info("frpc 连接设置已变化，重启 frpc");
    if (auto r = restart(cut); !r) {
      if (cut.stop_requested()) return false;
      return Fail(r.error());
    }
  } else {
    bool refused = false;
    if (auto r = reload(cut, &refused); !r && refused) {
      // frpc keeps running what it ran, and so does the file on disk; the
      // version is not recorded, so the server sends it again after the pause.
      if (!previous.empty()) {
        if (auto w = platform::WriteFileAtomic(cfg_.FrpcConfigPath, previous, 0600); !w) {
          log::Warn("恢复 frpc 配置文件失败", {log::Err(w.error())});
        } else {
          written_ = previousWritten;
        }
      }
      return Fail(r.error());
    } else if (!r) {
      if (cut.stop_requested()) return false;
      log::Warn("frpc 热重载失败，改为重启", {log::Err(r.error())});
      if (auto s = restart(cut); !s) {
        if (cut.stop_requested()) return false;
        return Fail(s.error());
      }
    }
  }
  return !cut.stop_requested();
}

Status Applier::Start(Turn&) {
  return start();
}

Status Applier::Restart(Turn& turn) {
  return restart(turn.Cut());
}

void Applier::Stop(Turn&) {
  frpc_->Stop();
}

Status Applier::start() {
  resolveOnce();
  ++counters_.frpcStarts;
  readVersion();
  // frpc reads its file when it starts: the one written last is what it runs.
  const bool wasRunning = frpc_->Running();
  auto r = frpc_->Start();
  if (!r) ++counters_.frpcStartFailures;
  if (r && !wasRunning) started_ = written_;
  return WithFrpcHint(std::move(r));
}

Status Applier::restart(std::stop_token cut) {
  resolveOnce();
  ++counters_.frpcRestarts;
  readVersion();
  auto r = frpc_->Restart(cut);
  if (!r && !cut.stop_requested()) ++counters_.frpcStartFailures;
  if (r) started_ = written_;
  return WithFrpcHint(std::move(r));
}

Status Applier::reload(std::stop_token cut, bool* refused) {
  ++counters_.frpcReloads;
  auto r = frpc_->Reload(std::move(cut), refused);
  if (!r) ++counters_.frpcReloadFailures;
  return r;
}

void Applier::resolveOnce() {
  if (!resolveProgram_) return;
  auto resolve = std::exchange(resolveProgram_, nullptr);
  auto found = resolve();
  if (!found) {
    log::Warn("释放内嵌 frpc 失败", {log::Err(found.error())});
  } else if (!found->empty()) {
    frpc_->UseProgram(*found);  // in memory only; the file keeps what the operator wrote
    std::lock_guard lock(infoMu_);
    carried_ = *found;
  }
}

void Applier::readVersion() {
  {
    std::lock_guard lock(infoMu_);
    if (!version_.empty()) return;
  }
  const std::string bin = frpc_->Program();
  auto v = frpc_->Version();
  if (!v) {
    // A missing frpc is told by the start that follows, with the way out;
    // anything else once.
    const std::string text = v.error().Message();
    if (!FrpcMissing(text) && !versionErrLogged_.exchange(true)) {
      log::Warn("无法读取 frpc 版本", {{"bin", bin}, {"err", text}});
    }
    return;
  }
  {
    std::lock_guard lock(infoMu_);
    if (version_ == *v) return;
    version_ = *v;
  }
  if (frpc::VersionOlderThan(*v, 0, 52)) {
    log::Warn("frpc 版本过旧：本程序写的 TOML 配置需要 frpc 0.52 或更新版本",
              {{"version", *v}, {"bin", bin}});
    activity_.Add("frpc 版本 " + *v + " 过旧，需要 0.52 或更新版本");
  } else {
    log::Info("frpc 版本", {{"version", *v}, {"bin", bin}});
  }
}

}  // namespace zarn::agent
