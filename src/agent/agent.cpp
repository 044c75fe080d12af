#include "agent/agent.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "agent/render.hpp"
#include "runtime/log.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/local_time.hpp"
#include "platform/random.hpp"

namespace zarn::agent {

namespace {

constexpr std::size_t kActivityLogMax = 200;

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::function<std::chrono::milliseconds()> UniformPause(std::chrono::milliseconds min,
                                                        std::chrono::milliseconds max) {
  if (max < min) std::swap(min, max);
  struct Source {
    std::mutex mu;
    std::mt19937_64 engine;
  };
  std::uint64_t seed = 0;
  std::array<unsigned char, sizeof seed> bytes{};
  if (platform::SecureRandom(bytes)) {
    std::memcpy(&seed, bytes.data(), sizeof seed);
  } else {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  auto source = std::make_shared<Source>();
  source->engine.seed(seed);
  return [source, min, max] {
    std::uniform_int_distribution<long long> pick(min.count(), max.count());
    std::lock_guard lock(source->mu);
    return std::chrono::milliseconds(pick(source->engine));
  };
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) {
  auto lt = platform::ToLocal(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second);
  std::string out = buf;
  if (lt.offsetSeconds == 0) return out + "Z";
  int off = lt.offsetSeconds;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + TwoDigits(off / 3600) + ":" + TwoDigits((off / 60) % 60);
}

std::string TrimSpace(const std::string& s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0xFFFD;
    std::size_t n = utf8::Decode(s, i, r);
    if (n == 0) n = 1, r = 0xFFFD;
    if (!utf8::IsSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string();
}

frpc::ManagerSettings FrpcSettings(const config::Config& cfg, frpc::Timing timing) {
  frpc::ManagerSettings s;
  s.bin = cfg.FrpcBin;
  s.configPath = cfg.FrpcConfigPath;
  s.outputPath = FrpcOutputPath(cfg.LogFile);
  s.admin.addr = cfg.FrpcAdminAddr;
  s.admin.user = cfg.FrpcAdminUser;
  s.admin.password = cfg.FrpcAdminPassword;
  s.timing = timing;
  return s;
}

Agent::Agent(config::Config& cfg, Timings timings)
    : cfg_(cfg),
      timings_(std::move(timings)),
      frpc_(std::make_unique<frpc::Manager>(FrpcSettings(cfg, timings_.frpc))),
      http_(ManagementClientOptions(cfg)),
      local_(timings_.localCheck) {}

Agent::~Agent() = default;

void Agent::setState(const std::string& state, const std::string& err) {
  std::unique_lock lock(mu_);
  state_ = state;
  if (!err.empty()) lastErr_ = utf8::Truncate(err, utf8::kMaxTextBytes);
}

void Agent::setReady() {
  std::unique_lock lock(mu_);
  state_ = "running";
  lastErr_.clear();
}

void Agent::setErr(const std::string& text) {
  {
    std::unique_lock lock(mu_);
    state_ = "error";
    lastErr_ = utf8::Truncate(text, utf8::kMaxTextBytes);
  }
  addLog(text);
}

void Agent::addLog(const std::string& message) {
  // The time is read under the lock, so that entries added at the same moment
  // by different tasks stay in time order.
  std::unique_lock lock(mu_);
  auto lt = platform::ToLocal(std::chrono::system_clock::now());
  std::string entry = TwoDigits(lt.hour) + ":" + TwoDigits(lt.minute) + ":" + TwoDigits(lt.second) + " " +
                      utf8::Truncate(message, utf8::kMaxTextBytes);
  logs_.push_back(std::move(entry));
  while (logs_.size() > kActivityLogMax) logs_.pop_front();
}

bool Agent::pauseUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(sleepMu_);
  sleepCv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::chrono::milliseconds Agent::failurePause() {
  return timings_.failurePause ? timings_.failurePause() : std::chrono::milliseconds(5000);
}

void Agent::stopFrpcAtEnd() noexcept {
  try {
    {
      std::lock_guard apply(applyMu_);
      (void)frpc_->Stop();
    }
    local_.Stop();
  } catch (...) {
    try {
      (void)frpc_->Stop();
    } catch (...) {
    }
  }
}

Status Agent::ensureToken(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::string serverUrl, clientId, clientKey;
    std::uint64_t gen;
    {
      std::shared_lock lock(mu_);
      if (TokenReusable(token_, tokenExp_, Clock::now())) return {};
      serverUrl = cfg_.ServerURL;
      clientId = cfg_.ClientID;
      clientKey = cfg_.ClientKey;
      gen = setupGen_;
    }
    auto resp = Authenticate(http_, serverUrl, clientId, clientKey, stop);
    if (!stop.stop_requested()) {
      ++counters_.auths;
      if (!resp) ++counters_.authFailures;
    }
    {
      std::unique_lock lock(mu_);
      // Set up anew while the answer was out: it speaks for the old settings.
      if (gen != setupGen_) continue;
      if (!resp) return Fail(resp.error());
      token_ = resp->Token;
      tokenExp_ = ExpiryTime(resp->ExpiresAt);
    }
    addLog("客户端认证成功");
    return {};
  }
  return Fail("已停止");
}

Status Agent::frpcStart() {
  ++counters_.frpcStarts;
  auto r = frpc_->Start();
  if (!r) ++counters_.frpcStartFailures;
  return r;
}

Status Agent::frpcRestart() {
  ++counters_.frpcRestarts;
  auto r = frpc_->Restart();
  if (!r) ++counters_.frpcStartFailures;
  return r;
}

Status Agent::frpcReload(std::stop_token cut) {
  ++counters_.frpcReloads;
  auto r = frpc_->Reload(std::move(cut));
  if (!r) ++counters_.frpcReloadFailures;
  return r;
}

Status Agent::startFrpcLocked(bool restart) {
  // frpc reads the file when it starts: what is on disk now is what it runs with.
  startedCommon_ = FrpcCommonPart(ReadFileOrEmpty(cfg_.FrpcConfigPath));
  auto r = restart ? frpcRestart() : frpcStart();
  dropReports();
  return r;
}

std::stop_token Agent::beginApplication() {
  std::lock_guard lock(cutMu_);
  cutSource_ = std::stop_source();
  return cutSource_.get_token();
}

void Agent::cutApplicationShort() {
  std::lock_guard lock(cutMu_);
  cutSource_.request_stop();
}

bool Agent::stoppedNow() const {
  std::shared_lock lock(mu_);
  return stopped_;
}

Status Agent::applyConfig(const std::shared_ptr<const protocol::ClientConfigResponse>& rec,
                          std::uint64_t gen) {
  if (timings_.beforeApplyLock) timings_.beforeApplyLock();
  std::lock_guard apply(applyMu_);
  // Taken before the stop flag is read: a stop that comes after that read cuts
  // this application short.
  const std::stop_token cut = beginApplication();
  // The operator may have stopped the tunnel while this application waited for
  // the lock (and StopTunnel may already have stopped frpc): leave frpc alone and
  // record nothing, so that the next start applies what it has and the server
  // answers this configuration again. An answer for settings replaced meanwhile
  // is dropped the same way.
  {
    std::shared_lock lock(mu_);
    if (stopped_ || gen != setupGen_) return {};
  }
  return applyLocked(rec, cut, gen);
}

Status Agent::applyLocked(const std::shared_ptr<const protocol::ClientConfigResponse>& rec,
                          std::stop_token cut, std::optional<std::uint64_t> gen) {
  // Whatever frpc reported before this application no longer counts after it.
  struct DropReports {
    Agent& a;
    ~DropReports() { a.dropReports(); }
  } drop{*this};
  RenderInputs settings;
  {
    std::shared_lock lock(mu_);
    settings.clientKey = cfg_.ClientKey;
  }
  settings.proxyUrl = cfg_.ProxyURL;
  settings.logFile = cfg_.LogFile;
  settings.adminAddr = cfg_.FrpcAdminAddr;
  settings.adminUser = cfg_.FrpcAdminUser;
  settings.adminPassword = cfg_.FrpcAdminPassword;
  if (settings.adminPassword.empty()) return Fail("frpc 本地管理密码为空，请重新初始化配置");

  auto text = renderFrpcConfig(settings, *rec);
  if (!text) return Fail(text.error());

  if (auto r = platform::MakeDirs(frpc::dirOf(cfg_.FrpcConfigPath)); !r) return r;
  if (auto r = platform::WriteFileAtomic(cfg_.FrpcConfigPath, *text, 0600); !r) return r;

  const std::string common = FrpcCommonPart(*text);
  // Cut short, the application leaves frpc to the operator's action and records
  // nothing: the file on disk is the new one, and the server answers this
  // configuration again at the next request, which asks for the old version.
  if (cut.stop_requested()) return {};
  if (frpc_->Running()) {
    if (common != startedCommon_) {
      // A reload applies only the proxy list; server, token, identity, log and
      // admin settings are read when frpc starts.
      log::Info("frpc 连接设置已变化，重启 frpc");
      startedCommon_ = common;
      if (auto r = frpcRestart(); !r) return r;
    } else if (auto r = frpcReload(cut); !r) {
      if (cut.stop_requested()) return {};
      log::Warn("frpc 热重载失败，改为重启", {log::Err(r.error())});
      if (auto s = frpcRestart(); !s) return s;
    }
  } else {
    startedCommon_ = common;
    if (auto r = frpcStart(); !r) return r;
  }

  dropReports();  // before the new version shows, so no snapshot of it reuses older reports
  if (cut.stop_requested()) return {};

  // Recorded before the application lock is released, so that applications
  // record in the order they reached frpc.
  {
    std::unique_lock lock(mu_);
    lastCfg_ = rec;
    // Set up anew during the application: what frpc now runs came from the old
    // settings, so the next request still asks the new server from version 0.
    if (gen && *gen != setupGen_) switchedFrom_ = rec;
    lastSync_ = Clock::now();
    state_ = "running";
    lastErr_.clear();
  }
  local_.SetTargets(LocalTargets(*rec));
  addLog("配置已应用，版本 " + std::to_string(rec->Version) + "，代理数 " +
         std::to_string(rec->Proxies.size()));
  return {};
}

void Agent::Run(std::stop_token stop) {
  // However the loop ends, by the stop or by an exception on its way out to the
  // thread's safety net, frpc is stopped first.
  struct StopFrpcAtEnd {
    Agent& agent;
    ~StopFrpcAtEnd() { agent.stopFrpcAtEnd(); }
  } stopFrpc{*this};
  // Every round of the check period ends with a look at frpc, so that a
  // change of status is seen (and its time known) also while nobody watches.
  if (auto r = local_.Start([this] { (void)snapshot(true); }); !r)
    log::Warn("本地服务检查未启动", {log::Err(r.error())});
  std::optional<std::chrono::steady_clock::time_point> lastRequest;
  while (!stop.stop_requested()) {
    if (lastRequest) {
      const auto next = *lastRequest + timings_.requestSpacing;
      const auto now = std::chrono::steady_clock::now();
      if (now < next && !pauseUnlessStopped(stop, std::chrono::ceil<std::chrono::milliseconds>(next - now)))
        continue;
    }
    bool configured, stopped;
    {
      std::shared_lock lock(mu_);
      configured = !cfg_.ClientID.empty() && !cfg_.ClientKey.empty();
      stopped = stopped_;
    }
    if (!configured) {
      setState("unconfigured", "");
      pauseUnlessStopped(stop, timings_.idlePause);
      continue;
    }
    if (stopped) {
      setState("stopped", "");
      pauseUnlessStopped(stop, timings_.idlePause);
      continue;
    }

    if (auto r = ensureToken(stop); !r) {
      setErr("认证失败: " + r.error().Message());
      pauseUnlessStopped(stop, failurePause());
      continue;
    }

    // The token goes only to the server it was issued by: both are read together.
    std::string serverUrl, token;
    std::int64_t version = 0;
    std::uint64_t gen;
    {
      std::shared_lock lock(mu_);
      serverUrl = cfg_.ServerURL;
      token = token_;
      gen = setupGen_;
      if (lastCfg_ && lastCfg_ != switchedFrom_) version = lastCfg_->Version;
    }
    lastRequest = std::chrono::steady_clock::now();
    auto fetched = FetchConfig(http_, serverUrl, token, version, stop);
    if (!stop.stop_requested()) {
      if (!fetched) {
        ++counters_.configFailed;
      } else if (std::holds_alternative<Unchanged>(*fetched)) {
        ++counters_.configUnchanged;
      } else {
        ++counters_.configNew;
      }
    }
    {
      std::shared_lock lock(mu_);
      // Set up anew while the request was out: its answer, or its failure,
      // belongs to the old server or identity.
      if (gen != setupGen_) continue;
    }
    if (!fetched) {
      const std::string& text = fetched.error().Message();
      if (text.find("401") != std::string::npos) {
        std::unique_lock lock(mu_);
        if (gen == setupGen_) token_.clear();
      }
      setErr("拉取配置失败: " + text);
      pauseUnlessStopped(stop, failurePause());
      continue;
    }

    {
      std::shared_lock lock(mu_);
      if (stopped_) continue;  // stopped while the request was out: drop the answer
    }

    if (std::holds_alternative<Unchanged>(*fetched)) {
      if (frpc_->Running()) {
        setReady();
        continue;
      }
      Status started;
      {
        std::lock_guard apply(applyMu_);
        if (stoppedNow()) continue;  // stopped meanwhile: frpc stays down
        started = startFrpcLocked(false);
      }
      if (started) {
        setReady();
      } else {
        // A failure like any other: without the pause, a server that answers
        // "unchanged" at once would have frpc started again at every answer.
        setErr(started.error().Message());
        pauseUnlessStopped(stop, failurePause());
      }
      continue;
    }

    const auto& rec = std::get<std::shared_ptr<const protocol::ClientConfigResponse>>(*fetched);
    if (auto r = applyConfig(rec, gen); !r) {
      setErr("应用配置失败: " + r.error().Message());
      pauseUnlessStopped(stop, failurePause());
    }
  }
}

Result<SetupSettings> CheckSetup(const std::string& serverUrl, const std::string& clientId,
                                 const std::string& clientKey) {
  SetupSettings s{TrimSpace(serverUrl), TrimSpace(clientId), TrimSpace(clientKey)};
  while (!s.serverUrl.empty() && s.serverUrl.back() == '/') s.serverUrl.pop_back();
  if (s.serverUrl.empty() || s.clientId.empty() || s.clientKey.empty()) {
    return Fail("服务端地址、客户端 ID、客户端密钥均不能为空");
  }
  return s;
}

Status Agent::Setup(const std::string& serverUrl, const std::string& clientId, const std::string& clientKey) {
  auto checked = CheckSetup(serverUrl, clientId, clientKey);
  if (!checked) return Fail(checked.error());
  const std::string& url = checked->serverUrl;
  const std::string& id = checked->clientId;
  const std::string& key = checked->clientKey;

  Status saved;
  {
    // Overlapping setups save one after the other, each a consistent record.
    std::lock_guard save(config::SaveMutex());
    {
      std::unique_lock lock(mu_);
      if (url != cfg_.ServerURL || id != cfg_.ClientID) switchedFrom_ = lastCfg_;
      ++setupGen_;
      cfg_.ServerURL = url;
      cfg_.ClientID = id;
      cfg_.ClientKey = key;
      token_.clear();
      tokenExp_ = {};
      stopped_ = false;
      state_ = "connecting";
    }
    saved = cfg_.Save();
  }
  dropReports();
  if (!saved) return saved;
  addLog("已保存连接配置，正在连接服务端");
  return {};
}

void Agent::StartTunnel() {
  {
    std::unique_lock lock(mu_);
    stopped_ = false;
  }
  Status r;
  {
    std::lock_guard apply(applyMu_);
    // The configuration applied last is taken once the lock is held: a loop
    // application that got in first has a newer one than before the lock.
    std::shared_ptr<const protocol::ClientConfigResponse> rec;
    {
      std::shared_lock lock(mu_);
      rec = lastCfg_;
    }
    // With nothing applied since start, frpc runs on the file an earlier run left.
    r = rec ? applyLocked(rec, beginApplication()) : startFrpcLocked(false);
  }
  if (!r) setErr(r.error().Message());
  addLog("已请求启动隧道");
}

void Agent::StopTunnel() {
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    state_ = "stopped";
  }
  // After the flag: an application that read it unset has its token by now.
  cutApplicationShort();
  {
    std::lock_guard apply(applyMu_);
    (void)frpc_->Stop();
    dropReports();
    local_.Clear();
  }
  addLog("已停止本地 frpc");
}

void Agent::Reconnect() {
  {
    std::unique_lock lock(mu_);
    token_.clear();
    tokenExp_ = {};
    stopped_ = false;
    state_ = "connecting";
  }
  // frpc is restarted on the file on disk anyway: a reload under way is moot.
  cutApplicationShort();
  {
    std::lock_guard apply(applyMu_);
    (void)startFrpcLocked(true);
  }
  addLog("正在重新连接服务端");
}

void Agent::CheckLocal() {
  // Long enough for a round of a few dozen proxies at 16 at once and 1 s each;
  // a longer one goes on, and the page shows its results as they come.
  (void)local_.CheckNow(std::chrono::seconds(5));
}

agent::Snapshot Agent::Snapshot() {
  return *snapshot(true);
}

std::optional<agent::Snapshot> Agent::SnapshotIfReady() {
  return snapshot(false);
}

std::optional<agent::Snapshot> Agent::snapshot(bool mayAsk) {
  agent::Snapshot s;
  std::shared_ptr<const protocol::ClientConfigResponse> rec;
  Clock::time_point lastSync;
  bool stopped;
  {
    std::shared_lock lock(mu_);
    s.ServerURL = cfg_.ServerURL;
    s.ClientID = cfg_.ClientID;
    s.Configured = !cfg_.ClientID.empty() && !cfg_.ClientKey.empty();
    s.State = state_;
    s.LastError = lastErr_;
    rec = lastCfg_;
    lastSync = lastSync_;
    stopped = stopped_;
    if (!logs_.empty()) s.Logs.emplace(logs_.begin(), logs_.end());
  }
  s.FrpcRunning = frpc_->Running();
  s.FrpcError = frpc_->LastError();
  s.FrpcReason = PlainReason(s.FrpcError);
  if (stopped) s.State = "stopped";
  if (lastSync != Clock::time_point{}) s.LastSync = FormatRfc3339Local(lastSync);
  if (!rec) return s;

  s.ConfigVersion = rec->Version;
  static const Reports kNone;
  std::shared_ptr<const Reports> asked;
  if (s.FrpcRunning) {
    asked = mayAsk ? proxyReports() : freshReports();
    if (!asked) return std::nullopt;
  }
  const Reports& reported = asked ? *asked : kNone;
  s.Proxies.reserve(rec->Proxies.size());
  std::vector<std::size_t> plugins;  // served by a plugin, not a local address: not checked
  for (const auto& p : rec->Proxies) {
    ProxyView v;
    v.Name = p.Name;
    v.Type = p.Type;
    v.Local = p.LocalIP + ":" + std::to_string(p.LocalPort);
    v.RemotePort = p.RemotePort;
    for (std::size_t i = 0; i < p.CustomDomains.size(); ++i) {
      if (i) v.CustomDomain += ',';
      v.CustomDomain += p.CustomDomains[i];
    }
    if (const auto* r = reported.Find(p.Name)) {
      v.Status = r->Status;
      v.Error = r->Error;
      v.RemoteAddr = r->RemoteAddr;
      if (!r->Plugin.empty()) plugins.push_back(s.Proxies.size());
    } else {
      v.Status = s.FrpcRunning ? "unknown" : "stopped";
    }
    s.Proxies.push_back(std::move(v));
  }
  local_.Fill(s.Proxies);
  for (std::size_t i : plugins) s.Proxies[i].LocalOk.reset(), s.Proxies[i].LocalCheckedAt.clear();
  changes_.Observe(s.Proxies, Clock::now());
  for (ProxyView& v : s.Proxies) v.Reason = ProxyReason(v);
  return s;
}

agent::Metrics Agent::Metrics() {
  agent::Metrics m;
  {
    std::shared_lock lock(mu_);
    if (lastSync_ != Clock::time_point{}) {
      m.lastSyncUnix = std::chrono::duration_cast<std::chrono::seconds>(lastSync_.time_since_epoch()).count();
    }
  }
  const agent::Snapshot s = Snapshot();
  m.state = s.State;
  m.frpcRunning = s.FrpcRunning;
  m.configVersion = s.ConfigVersion;
  for (const ProxyView& p : s.Proxies) {
    ++m.proxiesByStatus[p.Status];
    ++m.proxiesByLocalCheck[!p.LocalOk ? "unchecked" : *p.LocalOk ? "ok" : "down"];
  }
  m.frpcStarts = counters_.frpcStarts;
  m.frpcStartFailures = counters_.frpcStartFailures;
  m.frpcRestarts = counters_.frpcRestarts;
  m.frpcReloads = counters_.frpcReloads;
  m.frpcReloadFailures = counters_.frpcReloadFailures;
  m.auths = counters_.auths;
  m.authFailures = counters_.authFailures;
  m.configNew = counters_.configNew;
  m.configUnchanged = counters_.configUnchanged;
  m.configFailed = counters_.configFailed;
  return m;
}

config::Config Agent::ConfigCopy() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

std::shared_ptr<const Agent::Reports> Agent::freshReports() {
  std::lock_guard lock(reportsMu_);
  if (reports_ && reportsOk_ && std::chrono::steady_clock::now() - reportsAt_ < timings_.statusReuse)
    return reports_;
  return nullptr;
}

std::shared_ptr<const Agent::Reports> Agent::proxyReports() {
  std::unique_lock lock(reportsMu_);
  for (bool waited = false;; waited = true) {
    // After waiting, what the finished call left is its own answer (a drop
    // in between leaves nothing, and then this snapshot asks anew).
    if (reports_ &&
        (waited || (reportsOk_ && std::chrono::steady_clock::now() - reportsAt_ < timings_.statusReuse)))
      return reports_;
    if (!reportsAsking_) break;
    const auto done = reportsDone_;
    reportsCv_.wait(lock, [&] { return reportsDone_ != done; });
  }
  reportsAsking_ = true;
  const auto gen = reportsGen_;
  lock.unlock();

  std::shared_ptr<const Reports> index = std::make_shared<const Reports>();
  bool ok = false;
  struct Finish {
    Agent& a;
    std::unique_lock<std::mutex>& lock;
    ~Finish() {
      if (!lock.owns_lock()) lock.lock();
      a.reportsAsking_ = false;
      ++a.reportsDone_;
      a.reportsCv_.notify_all();
    }
  } finish{*this, lock};
  if (auto st = frpc_->ProxyStatus()) {
    ok = true;
    index = std::make_shared<const Reports>(std::move(*st));
  }
  lock.lock();
  if (gen == reportsGen_) {
    reports_ = index;
    reportsOk_ = ok;
    reportsAt_ = std::chrono::steady_clock::now();
  }
  return index;
}

Agent::Reports::Reports(std::vector<protocol::ProxyStatus> list) : list_(std::move(list)) {
  if (list_.empty() || list_.size() >= UINT32_MAX / 2) return;  // the answer is far below 8 MiB / 16 bytes
  std::size_t size = 1;
  while (size < 2 * list_.size()) size *= 2;
  slots_.assign(size, 0);
  const std::hash<std::string_view> hash;
  for (std::uint32_t i = 0; i < list_.size(); ++i) {
    for (std::size_t s = hash(list_[i].Name) & (size - 1);; s = (s + 1) & (size - 1)) {
      if (slots_[s] == 0 || list_[slots_[s] - 1].Name == list_[i].Name) {
        slots_[s] = i + 1;
        break;
      }
    }
  }
}

const protocol::ProxyStatus* Agent::Reports::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>()(name) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    if (list_[slots_[s] - 1].Name == name) return &list_[slots_[s] - 1];
  }
  return nullptr;
}

void Agent::dropReports() {
  std::lock_guard lock(reportsMu_);
  ++reportsGen_;
  reports_.reset();
}

std::optional<std::vector<std::string>> Agent::Logs() {
  std::vector<std::string> lines;
  {
    std::shared_lock lock(mu_);
    lines.assign(logs_.begin(), logs_.end());
  }
  auto frpcLines = frpc_->Logs();
  lines.insert(lines.end(), std::make_move_iterator(frpcLines.begin()),
               std::make_move_iterator(frpcLines.end()));
  if (lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace zarn::agent
