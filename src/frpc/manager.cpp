#include "frpc/manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace zarn::frpc {

namespace {

// A one-shot signal: set once, waited for with a limit.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::vector<std::string> cleanEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& entry : environment) {
    const std::string name = upper(entry.substr(0, entry.find('=')));
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY") continue;
    out.push_back(entry);
  }
  return out;
}

std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos || pos == 0) return ".";
  return path.substr(0, pos);
}

// One started process with its log file and its three tasks.
struct Manager::Run {
  std::unique_ptr<platform::ChildProcess> proc;
  platform::AppendFile log;
  std::mutex writeMu;  // one chunk at a time into the file and the ring, in the same order
  std::mutex errMu;
  std::optional<Error> copyErr;  // the first failure while reading output
  Event exited;                  // set once the process ended and its output is drained
  std::atomic<bool> finished{false};
  // Declared last: joined before the members above go.
  std::jthread outTask;
  std::jthread errTask;
  std::jthread waitTask;
};

namespace {

void copyOutput(std::mutex& writeMu, platform::AppendFile& log, RingBuffer& ring, platform::PipeReader pipe,
                std::mutex& errMu, std::optional<Error>& copyErr) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size());
    if (!n) {
      std::lock_guard lock(errMu);
      if (!copyErr) copyErr = n.error();
      return;
    }
    if (*n == 0) return;
    std::string_view chunk(buf.data(), *n);
    std::lock_guard lock(writeMu);
    // A log file that cannot be written must not stop the reading: frpc would
    // block on a full pipe. The ring still gets every chunk.
    (void)log.Write(chunk);
    ring.Write(chunk);
  }
}

net::ClientOptions adminClientOptions() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.useEnvProxy = false;  // the admin API is local: never through a proxy
  return o;
}

}  // namespace

Manager::Manager(std::string bin, std::string configPath, std::string adminAddr, std::string adminUser,
                 std::string adminPass, std::string logPath, Timing timing)
    : bin_(std::move(bin)),
      configPath_(std::move(configPath)),
      adminAddr_(std::move(adminAddr)),
      adminUser_(std::move(adminUser)),
      adminPass_(std::move(adminPass)),
      logPath_(std::move(logPath)),
      timing_(timing),
      http_(adminClientOptions()) {}

Manager::~Manager() {
  std::lock_guard op(opMu_);
  stopLocked();
  // A process that outlived Stop's waits is killed once more; its tasks end with it.
  for (auto& run : runs_) run->proc->Kill();
  runs_.clear();
}

Status Manager::Start() {
  std::lock_guard op(opMu_);
  return startLocked();
}

Status Manager::Stop() {
  std::lock_guard op(opMu_);
  stopLocked();
  return {};
}

Status Manager::Restart() {
  std::lock_guard op(opMu_);
  stopLocked();
  std::this_thread::sleep_for(timing_.restartPause);
  return startLocked();
}

void Manager::reapFinished() {
  std::erase_if(runs_, [](const std::shared_ptr<Run>& r) { return r->finished.load(); });
}

Status Manager::startLocked() {
  reapFinished();
  {
    std::lock_guard lock(mu_);
    if (running_ && cmd_) return {};
  }
  if (auto r = platform::MakeDirs(dirOf(logPath_)); !r) return r;
  auto log = platform::AppendFile::Open(logPath_);
  if (!log) return Fail(log.error());

  platform::ProcessSpec command{bin_, {"-c", configPath_}, cleanEnv(platform::Environment())};
  auto child = platform::ChildProcess::Start(command);
  if (!child) {
    log->Close();
    {
      std::lock_guard lock(mu_);
      lastErr_ = child.error().Message();
    }
    return Fail(Error::Wrap("启动 frpc 失败", child.error()));
  }

  auto run = std::make_shared<Run>();
  run->proc = std::move(*child);
  run->log = std::move(*log);
  Run* r = run.get();
  run->outTask = std::jthread([this, r, pipe = std::move(r->proc->Stdout())]() mutable {
    copyOutput(r->writeMu, r->log, ring_, std::move(pipe), r->errMu, r->copyErr);
  });
  run->errTask = std::jthread([this, r, pipe = std::move(r->proc->Stderr())]() mutable {
    copyOutput(r->writeMu, r->log, ring_, std::move(pipe), r->errMu, r->copyErr);
  });
  {
    std::lock_guard lock(mu_);
    cmd_ = run;
    running_ = true;
    lastErr_.clear();
  }
  runs_.push_back(run);
  // Started only once the run is recorded, so an early exit is always seen as the current one's.
  run->waitTask = std::jthread([this, r] { waitRun(r); });
  return {};
}

void Manager::waitRun(Run* run) {
  Status result = run->proc->Wait();
  run->outTask.join();
  run->errTask.join();
  run->log.Close();
  if (result && run->copyErr) result = Fail(*run->copyErr);
  run->exited.Set();
  {
    std::lock_guard lock(mu_);
    if (cmd_.get() == run) {
      running_ = false;
      if (!result) lastErr_ = result.error().Message();
    }
  }
  run->finished = true;
}

void Manager::stopLocked() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = cmd_;
  }
  if (!run) return;
  run->proc->Terminate();
  if (!run->exited.WaitFor(timing_.termWait)) {
    run->proc->Kill();
    run->exited.WaitFor(timing_.killWait);
  }
  std::lock_guard lock(mu_);
  running_ = false;
  cmd_.reset();  // runs_ still holds the run: it is never destroyed under this lock
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Manager::LastError() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

std::vector<std::string> Manager::Logs() const {
  return ring_.Lines();
}

std::int64_t Manager::ProcessId() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->proc->Pid() : 0;
}

Status Manager::Reload() {
  net::Request req;
  req.url = "http://" + adminAddr_ + "/api/reload";
  req.basicAuth = std::make_pair(adminUser_, adminPass_);
  req.maxBody = 0;  // the answer's body is never read
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("frpc reload 返回 " + std::to_string(resp->status));
  return {};
}

namespace {

// Reads frpc's status answer in one pass without building the document, with
// the results and errors of decoding it whole and then walking it: member
// lists in sorted order of their names, the last of repeated names counting,
// and each field read from its member of exactly that name or else from the
// first name in sorted order that matches it without regard to letter case
// (like a Go struct field); null counts as missing.
class StatusDecoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Result<std::vector<protocol::ProxyStatus>> Finish(bool parsed) {
    if (!parsed || parseError_) return Fail(parseError_.value_or("json: unexpected end of input"));
    std::vector<protocol::ProxyStatus> out;
    if (topError_) return Fail(*topError_);
    for (auto& [name, list] : lists_) {
      if (list.error) return Fail(*list.error);
    }
    std::size_t n = 0;
    for (const auto& [name, list] : lists_) n += list.items.size();
    out.reserve(n);
    for (auto& [name, list] : lists_) std::ranges::move(list.items, std::back_inserter(out));
    return out;
  }

  bool null() override { return scalar(Kind::Null, "null", {}); }
  bool boolean(bool) override { return scalar(Kind::Other, "boolean", {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, "number", {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, "number", {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, "number", {}); }
  bool string(string_t& val) override { return scalar(Kind::String, "string", val); }
  bool binary(binary_t&) override { return scalar(Kind::Other, "binary", {}); }
  bool start_object(std::size_t) override { return open("object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override { return close(); }
  bool key(string_t& val) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      list_ = &lists_[val];
      *list_ = List{};  // a repeated name: the last one counts
    } else if (depth_ == 3) {
      field_ = fieldOf(val);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parseError_ = ex.what();
    return false;
  }

 private:
  enum class Kind { Null, String, Other };
  struct Value {
    Kind kind = Kind::Null;
    const char* type = "null";
    std::string text;
  };
  // What an item holds for one field: the member of exactly its name, and the
  // others whose names match it without regard to letter case.
  struct Candidates {
    std::optional<Value> exact;
    std::map<std::string, Value> folded;
  };
  struct List {
    std::vector<protocol::ProxyStatus> items;
    std::optional<std::string> error;  // the first in list order
  };
  static constexpr const char* kFields[] = {"name", "status", "err"};

  // The field a member of an item goes to: (index, exact), or index -1.
  std::pair<int, bool> fieldOf(const std::string& key) {
    for (int i = 0; i < 3; ++i) {
      if (key == kFields[i]) return {i, true};
    }
    for (int i = 0; i < 3; ++i) {
      if (utf8::EqualFoldAscii(key, kFields[i])) {
        foldKey_ = key;
        return {i, false};
      }
    }
    return {-1, false};
  }

  void listError(std::string text) {
    if (list_ && !list_->error) list_->error = std::move(text);
  }

  void fieldValue(Value v) {
    if (field_.first < 0 || (list_ && list_->error)) return;
    auto& c = item_[field_.first];
    if (field_.second) {
      c.exact = std::move(v);
    } else {
      c.folded.insert_or_assign(foldKey_, std::move(v));
    }
  }

  bool scalar(Kind kind, const char* type, std::string_view text) {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 0:
        if (kind != Kind::Null) topError_ = std::string("json: cannot unmarshal ") + type + " into an object of proxy lists";
        break;
      case 1:
        if (kind != Kind::Null) listError(std::string("json: cannot unmarshal ") + type + " into the proxy list \"" + listName() + "\"");
        break;
      case 2:
        if (kind != Kind::Null) {
          listError(std::string("json: cannot unmarshal ") + type + " into a proxy status object");
        } else if (!list_->error) {
          list_->items.emplace_back();
        }
        break;
      default:
        fieldValue(Value{kind, type, std::string(text)});
    }
    return true;
  }

  bool open(const char* type) {
    const bool object = type[0] == 'o';
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    // Containers that are looked into: the answer (an object), a member's
    // list, and an item of it (an object). Anything else is a wrong type, or a
    // member of an item that is not read, and is passed over.
    const bool into = (depth_ == 0 && object) || (depth_ == 1 && !object) || (depth_ == 2 && object);
    if (!into) {
      if (depth_ == 0) topError_ = std::string("json: cannot unmarshal ") + type + " into an object of proxy lists";
      if (depth_ == 1) listError(std::string("json: cannot unmarshal ") + type + " into the proxy list \"" + listName() + "\"");
      if (depth_ == 2) listError(std::string("json: cannot unmarshal ") + type + " into a proxy status object");
      if (depth_ == 3) fieldValue(Value{Kind::Other, type, {}});
      skip_ = 1;
      return true;
    }
    ++depth_;
    if (depth_ == 3) {
      for (auto& c : item_) {
        c.exact.reset();
        c.folded.clear();
      }
      field_ = {-1, false};
    }
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 3) finishItem();
    if (depth_ == 1) list_ = nullptr;
    --depth_;
    return true;
  }

  void finishItem() {
    if (list_->error) return;
    protocol::ProxyStatus ps;
    std::string* out[] = {&ps.Name, &ps.Status, &ps.Error};
    for (int i = 0; i < 3; ++i) {
      auto& c = item_[i];
      const Value* v = c.exact ? &*c.exact : c.folded.empty() ? nullptr : &c.folded.begin()->second;
      if (!v || v->kind == Kind::Null) continue;
      if (v->kind != Kind::String) {
        list_->error = std::string("json: cannot unmarshal ") + v->type + " into member \"" + kFields[i] +
                       "\" of type string";
        return;
      }
      *out[i] = v->text;
    }
    list_->items.push_back(std::move(ps));
  }

  std::string listName() const {
    for (const auto& [name, list] : lists_) {
      if (&list == list_) return name;
    }
    return {};
  }

  int depth_ = 0;  // containers entered that are looked into
  int skip_ = 0;   // nesting inside a value that is passed over
  std::optional<std::string> parseError_;
  std::optional<std::string> topError_;
  std::map<std::string, List> lists_;
  List* list_ = nullptr;
  std::pair<int, bool> field_{-1, false};
  std::string foldKey_;
  Candidates item_[3];
};

}  // namespace

Result<std::vector<protocol::ProxyStatus>> DecodeStatusAnswer(std::string_view body) {
  // One JSON value is read; whatever follows it is not looked at.
  StatusDecoder dec;
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &dec, nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  return dec.Finish(parsed);
}

Result<std::vector<protocol::ProxyStatus>> Manager::ProxyStatus() {
  net::Request req;
  req.url = "http://" + adminAddr_ + "/api/status";
  req.basicAuth = std::make_pair(adminUser_, adminPass_);
  req.readBodyOnlyStatus = 200;
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("frpc status 返回 " + std::to_string(resp->status));
  return DecodeStatusAnswer(resp->body);
}

}  // namespace zarn::frpc
