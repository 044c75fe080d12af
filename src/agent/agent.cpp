#include "agent/agent.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "agent/render.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace zarn::agent {

namespace {

constexpr const char* kFrpsOffline =
    "frpc 未连接到 frps（frps 不可达或拒绝登录），正在自动重连，隧道暂不可用";
constexpr const char* kFrpsOfflineRow = "frpc 未连接到 frps";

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

std::string FrpcProgram(const std::string& bin) {
  // Only the default bare name: a name or path the operator wrote is used as written.
  if (bin != "frpc" && bin != "frpc.exe") return bin;
  if (platform::LookPath(bin)) return bin;
  auto beside = platform::LookPathOrBesideProgram(bin);
  return beside ? *beside : bin;
}

frpc::ManagerSettings FrpcSettings(const config::Config& cfg, frpc::Timing timing) {
  frpc::ManagerSettings s;
  s.bin = FrpcProgram(cfg.FrpcBin);
  s.configPath = cfg.FrpcConfigPath;
  s.outputPath = FrpcOutputPath(cfg.LogFile);
  s.admin.addr = cfg.FrpcAdminAddr;
  s.admin.user = cfg.FrpcAdminUser;
  s.admin.password = cfg.FrpcAdminPassword;
  s.timing = timing;
  return s;
}

AgentParts ProductionParts(const config::Config& cfg, frpc::Timing timing) {
  AgentParts parts;
  parts.frpc = std::make_unique<ManagedFrpc>(FrpcSettings(cfg, timing));
  parts.server = std::make_unique<HttpManagementServer>(ManagementClientOptions(cfg));
  return parts;
}

Agent::Agent(const config::Config& cfg, Timings timings)
    : Agent(cfg, ProductionParts(cfg, timings.frpc), std::move(timings)) {}

Agent::Agent(config::Config cfg, AgentParts parts, Timings timings)
    : cfg_(std::move(cfg)),
      store_(cfg_),
      timings_(std::move(timings)),
      server_(std::move(parts.server)),
      applier_(cfg_, std::move(parts.frpc), std::move(parts.resolveFrpc), counters_, activity_),
      session_(SetupSettings{cfg_.ServerURL, cfg_.ClientID, cfg_.ClientKey}),
      reports_(
          [this](std::stop_token stop) -> std::shared_ptr<const ProxyReports> {
            auto st = applier_.ProxyStatus(std::move(stop));
            if (!st) return nullptr;
            return std::make_shared<const ProxyReports>(std::move(*st));
          },
          timings_.statusReuse, timings_.statusWait, "frpc-status"),
      local_(timings_.localCheck) {}

Agent::~Agent() = default;

void Agent::setState(AgentState state) {
  std::unique_lock lock(mu_);
  state_ = state;
}

void Agent::setReady() {
  {
    std::unique_lock lock(mu_);
    state_ = AgentState::Running;
    lastErr_.clear();
  }
  noteRecovery();
}

void Agent::setErr(const std::string& text) {
  {
    std::unique_lock lock(mu_);
    state_ = AgentState::Error;
    lastErr_ = utf8::Truncate(url::MaskPasswords(text), utf8::kMaxTextBytes);
  }
  addLog(text);
  noteFailure(text);
}

void Agent::noteFailure(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(failMu_);
  const std::string shown = utf8::Truncate(text, utf8::kMaxTextBytes);
  if (shown != failText_) {
    failText_ = shown;
    failCount_ = 1;
    failLoggedAt_ = now;
    log::Warn(failText_);
    return;
  }
  ++failCount_;
  if (now - failLoggedAt_ >= timings_.failureRecall) {
    failLoggedAt_ = now;
    log::Warn("故障仍未恢复: " + failText_, {{"count", static_cast<unsigned long long>(failCount_)}});
  }
}

void Agent::noteRecovery(bool quietly) {
  std::lock_guard lock(failMu_);
  if (failText_.empty()) return;
  if (!quietly) {
    log::Info("已恢复正常", {{"after", failText_}, {"count", static_cast<unsigned long long>(failCount_)}});
  }
  failText_.clear();
  failCount_ = 0;
}

void Agent::addLog(const std::string& message) {
  activity_.Add(message);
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
      auto turn = applier_.Begin();
      applier_.Stop(turn);
    }
    local_.Stop();
  } catch (...) {
  }
}

Status Agent::ensureToken(std::stop_token stop) {
  bool authenticated = false;
  auto r = session_.EnsureToken(*server_, counters_, std::move(stop), &authenticated);
  if (authenticated) addLog("客户端认证成功");
  return r;
}

bool Agent::restartPending() const {
  std::shared_lock lock(mu_);
  return restartPending_;
}

void Agent::superviseFrpc(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  std::uint64_t seen = applier_.Exits();
  // When frpc is to be started again; none while restartDue is false.
  Steady::time_point restartAt{};
  bool restartDue = false;
  while (!stop.stop_requested()) {
    const auto until = restartDue ? restartAt : Steady::now() + std::chrono::hours(1);
    const std::uint64_t exits = applier_.WaitExit(seen, stop, until);
    if (stop.stop_requested()) break;
    if (exits != seen) {
      seen = exits;
      if (stoppedNow()) continue;
      {
        std::unique_lock lock(mu_);
        restartPending_ = true;
      }
      setErr("frpc 意外退出: " + applier_.LastError());
      restartAt = Steady::now() + failurePause();
      restartDue = true;
      continue;
    }
    if (!restartDue || Steady::now() < restartAt) continue;
    restartDue = false;
    Status started;
    bool tried = false;
    {
      auto turn = applier_.Begin();
      if (!stoppedNow() && !applier_.Running()) {
        tried = true;
        started = startFrpc(turn, false);
      }
      std::unique_lock lock(mu_);
      restartPending_ = !started;
    }
    if (!tried) continue;  // stopped by the operator, or started by someone else meanwhile
    if (started) {
      addLog("frpc 已重新启动");
      setReady();
    } else {
      setErr("重启 frpc 失败: " + started.error().Message());
      restartAt = Steady::now() + failurePause();
      restartDue = true;
    }
  }
}

Status Agent::startFrpc(Applier::Turn& turn, bool restart) {
  auto r = restart ? applier_.Restart(turn) : applier_.Start(turn);
  dropReports();
  return r;
}

std::stop_source Agent::beginPass() {
  std::lock_guard lock(passMu_);
  passSource_ = std::stop_source();
  return passSource_;
}

void Agent::cutPassShort() {
  std::lock_guard lock(passMu_);
  passSource_.request_stop();
}

bool Agent::stoppedNow() const {
  std::shared_lock lock(mu_);
  return stopped_;
}

Status Agent::applyConfig(const std::shared_ptr<const protocol::ClientConfigResponse>& rec,
                          std::uint64_t gen) {
  // The turn's token is taken before the stop flag is read: a stop that comes
  // after that read cuts this application short.
  auto turn = applier_.Begin();
  // The operator may have stopped the tunnel while this application waited for
  // the lock (and StopTunnel may already have stopped frpc): leave frpc alone and
  // record nothing, so that the next start applies what it has and the server
  // answers this configuration again. An answer for settings replaced meanwhile
  // is dropped the same way.
  if (stoppedNow() || !session_.Current(gen)) return {};
  return applyInTurn(turn, rec, gen);
}

Status Agent::applyInTurn(Applier::Turn& turn,
                          const std::shared_ptr<const protocol::ClientConfigResponse>& rec,
                          std::optional<std::uint64_t> gen) {
  // Whatever frpc reported before this application no longer counts after it.
  struct DropReports {
    Agent& a;
    ~DropReports() { a.dropReports(); }
  } drop{*this};
  auto applied = applier_.Apply(turn, *rec, session_.Settings().clientKey);
  if (!applied) return Fail(applied.error());
  dropReports();             // before the new version shows, so no snapshot of it reuses older reports
  if (!*applied) return {};  // cut short

  // Recorded before the turn ends, so that applications record in the order
  // they reached frpc.
  session_.Applied(rec, gen);
  {
    std::unique_lock lock(mu_);
    lastSync_ = Clock::now();
    state_ = AgentState::Running;
    lastErr_.clear();
  }
  local_.SetTargets(LocalTargets(*rec));
  noteRecovery();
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
  // Declared after stopFrpc: joined before frpc is stopped at the end.
  auto watch = threads::Start("frpc-watch", [this](std::stop_token st) { superviseFrpc(st); });
  if (!watch) log::Error("frpc 监视线程未能启动，frpc 退出后将在下次同步时重启", {log::Err(watch.error())});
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
    // The pass's requests and pauses end with the loop's stop, and also when a
    // setup or reconnect cuts the pass short: a request held by the old server
    // or a failure pause does not delay the new settings.
    std::stop_source passSource = beginPass();
    const std::stop_callback stopPass(stop, [&passSource] { passSource.request_stop(); });
    runPass(passSource.get_token(), lastRequest);
  }
}

void Agent::runPass(std::stop_token pass, std::optional<std::chrono::steady_clock::time_point>& lastRequest) {
  if (!session_.Configured()) {
    setState(AgentState::Unconfigured);
    pauseUnlessStopped(pass, timings_.idlePause);
    return;
  }
  if (stoppedNow()) {
    setState(AgentState::Stopped);
    pauseUnlessStopped(pass, timings_.idlePause);
    return;
  }

  if (auto r = ensureToken(pass); !r) {
    if (pass.stop_requested()) return;  // cut short: not a failure
    setErr("认证失败: " + r.error().Message());
    pauseUnlessStopped(pass, failurePause());
    return;
  }

  // The token goes only to the server it was issued by: both are read together.
  const Session::Request req = session_.NextRequest();
  lastRequest = std::chrono::steady_clock::now();
  auto fetched = server_->Fetch(req.serverUrl, req.token, req.version, pass);
  if (pass.stop_requested()) return;  // stopped, or cut short by a setup or reconnect
  if (!fetched) {
    ++counters_.configFailed;
  } else if (std::holds_alternative<Unchanged>(*fetched)) {
    ++counters_.configUnchanged;
  } else {
    ++counters_.configNew;
  }
  // Set up anew while the request was out: its answer, or its failure,
  // belongs to the old server or identity.
  if (!session_.Current(req.gen)) return;
  if (!fetched) {
    const std::string& text = fetched.error().Message();
    if (text.find("401") != std::string::npos) session_.DropToken(req.gen);
    setErr("拉取配置失败: " + text);
    pauseUnlessStopped(pass, failurePause());
    return;
  }
  if (stoppedNow()) return;  // stopped while the request was out: drop the answer

  if (std::holds_alternative<Unchanged>(*fetched)) {
    onUnchanged(pass);
    return;
  }
  const auto& rec = std::get<std::shared_ptr<const protocol::ClientConfigResponse>>(*fetched);
  if (auto r = applyConfig(rec, req.gen); !r) {
    setErr("应用配置失败: " + r.error().Message());
    pauseUnlessStopped(pass, failurePause());
  }
}

void Agent::onUnchanged(std::stop_token pass) {
  if (applier_.Running()) {
    setReady();
    return;
  }
  // frpc ended by itself: the supervision starts it after the failure
  // pause, and the error it set stays until then.
  if (restartPending()) return;
  Status started;
  {
    auto turn = applier_.Begin();
    if (stoppedNow() || applier_.Running()) return;  // stopped (frpc stays down) or started meanwhile
    started = startFrpc(turn, false);
  }
  if (started) {
    setReady();
  } else {
    // A failure like any other: without the pause, a server that answers
    // "unchanged" at once would have frpc started again at every answer.
    setErr(started.error().Message());
    pauseUnlessStopped(pass, failurePause());
  }
}

Result<SetupSettings> CheckSetup(const std::string& serverUrl, const std::string& clientId,
                                 const std::string& clientKey) {
  SetupSettings s{TrimSpace(serverUrl), TrimSpace(clientId), TrimSpace(clientKey)};
  while (!s.serverUrl.empty() && s.serverUrl.back() == '/') s.serverUrl.pop_back();
  if (s.serverUrl.empty() || s.clientId.empty() || s.clientKey.empty()) {
    return Fail("服务端地址、客户端 ID、客户端密钥均不能为空");
  }
  if (!url::IsHttpBase(s.serverUrl)) return Fail("服务端地址格式不正确，应为 http(s)://主机[:端口][/路径]");
  return s;
}

Status Agent::Setup(const std::string& serverUrl, const std::string& clientId, const std::string& clientKey) {
  auto checked = CheckSetup(serverUrl, clientId, clientKey);
  if (!checked) return Fail(checked.error());

  // Overlapping setups save one after the other, each a consistent record,
  // and the file ends with the settings in force.
  const Status saved = store_.Save([&](config::Config& file) {
    const SetupSettings now = session_.Switch(*checked);
    {
      std::unique_lock lock(mu_);
      stopped_ = false;
      state_ = AgentState::Connecting;
    }
    file.ServerURL = now.serverUrl;
    file.ClientID = now.clientId;
    file.ClientKey = now.clientKey;
  });
  cutPassShort();  // the loop asks the new server now, not after the old one's held request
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
    auto turn = applier_.Begin();
    // The configuration applied last is taken once the turn is held: a loop
    // application that got in first has a newer one than before.
    const auto rec = session_.LastApplied();
    // With nothing applied since start, frpc runs on the file an earlier run left.
    r = rec ? applyInTurn(turn, rec) : startFrpc(turn, false);
  }
  if (!r) setErr(r.error().Message());
  addLog("已请求启动隧道");
}

void Agent::StopTunnel() {
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    state_ = AgentState::Stopped;
    lastErr_.clear();  // the operator's stop is no failure, and ends the one shown
  }
  noteRecovery(true);
  // After the flag: an application that read it unset has its token by now.
  applier_.CutShort();
  {
    auto turn = applier_.Begin();
    applier_.Stop(turn);
    dropReports();
    local_.Clear();
  }
  addLog("已停止本地 frpc");
}

void Agent::Reconnect() {
  session_.DropToken();
  {
    std::unique_lock lock(mu_);
    stopped_ = false;
    state_ = AgentState::Connecting;
  }
  cutPassShort();  // authenticate anew now, not after the request under way
  // frpc is restarted on the file on disk anyway: a reload under way is moot.
  applier_.CutShort();
  {
    auto turn = applier_.Begin();
    (void)startFrpc(turn, true);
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
  const SetupSettings settings = session_.Settings();
  s.ServerURL = url::MaskPasswords(settings.serverUrl);
  s.ClientID = settings.clientId;
  s.Configured = !settings.clientId.empty() && !settings.clientKey.empty();
  const auto rec = session_.LastApplied();
  Clock::time_point lastSync;
  bool stopped;
  {
    std::shared_lock lock(mu_);
    s.State = StateName(state_);
    s.LastError = lastErr_;
    lastSync = lastSync_;
    stopped = stopped_;
  }
  if (auto entries = activity_.Entries(); !entries.empty()) s.Logs = std::move(entries);
  s.FrpcRunning = applier_.Running();
  s.FrpcError = applier_.LastError();
  s.FrpcReason = PlainReason(s.FrpcError);
  s.FrpcVersion = applier_.Version();
  if (stopped) s.State = StateName(AgentState::Stopped);
  if (lastSync != Clock::time_point{}) s.LastSync = FormatRfc3339Local(lastSync);
  if (!rec) return s;

  s.ConfigVersion = rec->Version;
  static const ProxyReports kNone;
  SingleFlight<ProxyReports>::Got asked;
  if (s.FrpcRunning) {
    if (mayAsk) {
      asked = reports_.Get();
    } else {
      asked.value = reports_.Fresh();
      if (!asked.value) return std::nullopt;
    }
    if (asked.asOf != Clock::time_point{}) s.ProxiesAsOf = FormatRfc3339Local(asked.asOf);
  }
  const ProxyReports& reported = asked.value ? *asked.value : kNone;
  // frpc answers with no proxy at all while it is not logged in to frps (frps
  // is away, or refuses it): its proxies are down though frpc runs.
  const bool offline = s.FrpcRunning && reported.Answered() && reported.Empty() && !rec->Proxies.empty();
  if (offline && !stopped) {
    s.State = StateName(AgentState::Error);
    s.LastError = kFrpsOffline;
  }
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
    } else if (offline) {
      v.Status = "disconnected";
      v.Error = kFrpsOfflineRow;
    } else {
      v.Status = s.FrpcRunning ? "unknown" : "stopped";
    }
    s.Proxies.push_back(std::move(v));
  }
  local_.Fill(s.Proxies);
  for (std::size_t i : plugins) s.Proxies[i].LocalOk.reset(), s.Proxies[i].LocalCheckedAt.clear();
  // frpc's last known answer speaks for its own time, not for now.
  changes_.Observe(s.Proxies, asked.asOf != Clock::time_point{} ? asked.asOf : Clock::now());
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
  m.frpcVersion = s.FrpcVersion;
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

config::Config Agent::Settings() const {
  const SetupSettings now = session_.Settings();
  config::Config c = cfg_;
  c.ServerURL = now.serverUrl;
  c.ClientID = now.clientId;
  c.ClientKey = now.clientKey;
  if (auto carried = applier_.CarriedProgram(); !carried.empty()) c.FrpcBin = std::move(carried);
  return c;
}

ProxyReports::ProxyReports(std::vector<protocol::ProxyStatus> list)
    : list_(std::move(list)), answered_(true) {
  byName_.reserve(list_.size());
  for (std::size_t i = 0; i < list_.size(); ++i) byName_[list_[i].Name] = i;
}

const protocol::ProxyStatus* ProxyReports::Find(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &list_[it->second];
}

std::optional<std::vector<std::string>> Agent::Logs() {
  std::vector<std::string> lines = activity_.Entries();
  auto frpcLines = FrpcLogs();
  lines.insert(lines.end(), std::make_move_iterator(frpcLines.begin()),
               std::make_move_iterator(frpcLines.end()));
  if (lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace zarn::agent

namespace zarn::agent {

std::vector<std::string> Agent::FrpcLogs() const {
  return applier_.Logs();
}

}  // namespace zarn::agent
