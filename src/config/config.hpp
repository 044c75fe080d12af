#pragma once
// The client configuration record and its TOML file.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace zarn::config {

struct Config {
  std::string DataDir = "./data";
  std::string PanelAddr = "127.0.0.1";
  std::int64_t PanelPort = 7400;
  std::string ServerURL;
  std::string ClientID;
  std::string ClientKey;
  std::string FrpcBin = "frpc";
  std::string ProxyURL;
  std::string FrpcConfigPath = "./data/frpc.toml";
  std::string FrpcAdminAddr = "127.0.0.1:7401";
  std::string FrpcAdminUser = "admin";
  std::string FrpcAdminPassword;
  std::string LogFile = "./data/zarn-client.log";
  bool OpenBrowser = true;
  bool InsecureSkipTLS = false;
  // A local group whose members may use the panel besides the program's own
  // user and the administrators (Linux group; Windows local group); empty: none.
  std::string PanelGroup;
  // Where the record was loaded from and is saved to; never in the file.
  std::string ConfigPath;

  // Writes the sixteen settings to ConfigPath (the folder is created 0755, the
  // file replaced atomically, mode 0600). Fails with "未指定配置文件路径" when
  // ConfigPath is empty. Saves to one file from one process go through a Store.
  Status Save() const;
};

// Loads the file at path (a missing one gives the defaults). ConfigPath becomes
// absolute and the three paths (and frpc_bin when a file of that name is
// beside) are resolved against its folder, whether the file exists or not.
// An empty path gives the defaults unresolved. Parse and type errors read
// "解析配置文件失败: …".
Result<Config> Load(const std::string& path);

// The byte-exact text Save writes.
std::string Encode(const Config& c);

// Joins dir and a relative path and cleans the result lexically; empty or
// absolute paths are returned unchanged.
std::string AbsFrom(const std::string& dir, const std::string& path);

// The configuration file of a running program: the values it started with,
// changed only by Save's edit, and written one save at a time (an ordinary
// lock, held across the edit and the write, so that the file ends with the
// last edit). The edit runs under that lock: it may take locks of its own
// (the agent's), never this store's.
class Store {
 public:
  explicit Store(Config base) : base_(std::move(base)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  template <class Edit>
  Status Save(Edit edit) {
    std::lock_guard lock(mu_);
    edit(base_);
    return base_.Save();
  }

 private:
  std::mutex mu_;
  Config base_;
};

}  // namespace zarn::config
