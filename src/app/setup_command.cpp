#include "app/setup_command.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "core/utf8.hpp"
#include "diag/diag.hpp"
#include "diag/panel_client.hpp"
#include "panel/json.hpp"
#include "platform/fs.hpp"

namespace zarn::app {

namespace {

namespace fs = std::filesystem;

// A key is a short text; a bigger file is not a key file.
constexpr std::size_t kMaxKeyBytes = 64 << 10;
constexpr std::chrono::milliseconds kSetupLimit{15000};

CommandOutput failed(const std::string& text) {
  return {1, "", text + "\n"};
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

Result<std::string> readKey(const CommandLine& cl, const SetupInputs& in) {
  if (!cl.clientKeyFile) return *in.envKey;
  Result<std::string> text = Fail("");
  if (*cl.clientKeyFile == "-") {
    text = in.readStdin ? in.readStdin() : Fail("没有标准输入");
    if (!text) return Fail(Error::Wrap("从标准输入读取客户端密钥失败", text.error()));
  } else {
    text = platform::ReadFile(*cl.clientKeyFile);
    if (!text) return Fail(Error::Wrap("读取客户端密钥文件失败", text.error()));
  }
  if (text->size() > kMaxKeyBytes) {
    return Fail("客户端密钥过长（超过 " + std::to_string(kMaxKeyBytes) + " 字节），请检查 --client-key-file");
  }
  return text;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const std::size_t n = utf8::Decode(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The file as it now reads, its secrets masked.
std::string shownFile(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) return cfg.error().Message() + "\n";
  auto text = platform::ReadFile(path);
  if (!text) return text.error().Message() + "\n";
  std::string shown = diag::MaskSecrets(*text, {cfg->ClientKey, cfg->FrpcAdminPassword});
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown;
}

// Writes the settings into the file itself. A file root writes keeps the
// owner of the file it replaces, or of its folder when it is new, so a
// service running as its own user can still read it.
CommandOutput writeFile(config::Config cfg, const agent::SetupSettings& s, const std::string& note) {
  const std::string path = absolute(cfg.ConfigPath);
  auto owner = platform::OwnerOf(path);
  if (!owner) owner = platform::OwnerOf(fs::path(path).parent_path().string());
  cfg.ServerURL = s.serverUrl;
  cfg.ClientID = s.clientId;
  cfg.ClientKey = s.clientKey;
  if (auto r = cfg.Save(); !r) return failed("保存配置失败: " + r.error().Message());
  if (owner) {
    if (auto r = platform::KeepOwner(path, *owner); !r) {
      return failed("已写入配置文件 " + path + "，但未能设置其所有者: " + r.error().Message());
    }
  }
  return {0, "已写入配置文件 " + path + ":\n" + shownFile(path) + note + "\n", ""};
}

}  // namespace

SetupInputs ProcessSetupInputs() {
  SetupInputs in;
  in.readStdin = []() -> Result<std::string> {
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while (text.size() <= kMaxKeyBytes && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
      text.append(buf, n);
    if (std::ferror(stdin)) return Fail("读取失败");
    return text;
  };
  if (const char* v = std::getenv(kClientKeyEnv)) in.envKey = v;
  return in;
}

CommandOutput RunSetup(const CommandLine& cl, const SetupInputs& in) {
  if (!cl.clientKeyFile && !in.envKey) {
    return {2, "",
            "setup: 缺少客户端密钥：请用 --client-key-file FILE、--client-key-file -（标准输入）或环境变量 " +
                std::string(kClientKeyEnv) + "\n" + SetupUsageText()};
  }
  auto key = readKey(cl, in);
  if (!key) return failed(key.error().Message());
  auto checked = agent::CheckSetup(cl.serverUrl, cl.clientId, *key);
  if (!checked) return failed(checked.error().Message());
  // The panel takes only JSON, which is UTF-8, and so does the TOML file.
  for (const auto* v : {&checked->serverUrl, &checked->clientId, &checked->clientKey}) {
    if (!validUtf8(*v)) return failed("服务端地址、客户端 ID、客户端密钥须为有效的 UTF-8 文本");
  }

  std::error_code ec;
  const bool exists = !cl.configPath.empty() && fs::exists(fs::status(cl.configPath, ec));
  auto cfg = config::Load(cl.configPath);
  if (!cfg) return failed(cfg.error().Message());
  const std::string path = absolute(cfg->ConfigPath);
  const std::string nextStart = "客户端下次启动时读取这些设置";
  // A client running with this file wrote it at its start, so without the
  // file there is none to tell.
  if (!exists) return writeFile(*cfg, *checked, "已按默认值创建该文件；" + nextStart);

  const std::string base = diag::PanelBase(*cfg);
  auto status = diag::AskPanel(*cfg, "/api/status", "", in.panelLimit, {});
  if (!status) return writeFile(*cfg, *checked, "没有运行中的客户端应答（" + base + "）；" + nextStart);
  if (status->status == 403) {
    return failed("面板 " + base + " 拒绝了请求（HTTP 403: " + diag::PanelErrorText(status->body) +
                  "）；请以运行该客户端的用户或 root 执行，或先停止客户端");
  }
  auto snap = status->status == 200 ? panel::ParseSnapshotJSON(status->body) : Fail("");
  if (!snap) return writeFile(*cfg, *checked, base + " 上应答的不是 zarn-client 的面板；" + nextStart);
  if (!diag::SameConnection(*cfg, *snap)) {
    return writeFile(*cfg, *checked,
                     "面板 " + base + " 上运行的客户端使用另一组连接设置（服务端地址 " + snap->ServerURL +
                         "，客户端 ID " + snap->ClientID + "），不是该配置文件的客户端，未通知它；" +
                         nextStart);
  }

  // The running client saves its file itself: one writer, and it connects at once.
  const nlohmann::json body = {{"server_url", checked->serverUrl},
                               {"client_id", checked->clientId},
                               {"client_key", checked->clientKey}};
  // The panel runs actions on a small pool that a slow frpc stop may hold for
  // seconds: the setup gets longer than the status to be taken up.
  auto answer = diag::AskPanel(*cfg, "/api/setup", body.dump(), std::max(in.panelLimit, kSetupLimit), {});
  if (!answer) return failed("运行中的客户端（" + base + "）未应答设置请求: " + answer.error().Message());
  if (answer->status != 200) {
    return failed("运行中的客户端（" + base + "）拒绝了设置（HTTP " + std::to_string(answer->status) +
                  "）: " + diag::PanelErrorText(answer->body));
  }
  return {0,
          "运行中的客户端（" + base + "）已接收设置并写入配置文件 " + path + ":\n" + shownFile(path) +
              "它正在连接服务端；用 zarn-client status -c " + path + " 查看结果\n",
          ""};
}

}  // namespace zarn::app
