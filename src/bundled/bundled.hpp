#pragma once
// The frpc executable a build may carry inside the program, and writing it out.

#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace zarn::bundled {

// The carried bytes; empty when the build carries no frpc.
std::string_view BundledContent();

// Writes content as dataDir/bin/<name> unless an identical file is already
// there, and returns the target path. The file is written beside the target
// (target + ".tmp", mode 0755), flushed to disk and renamed over it, under a
// lock on target + ".lock" that makes writers from several processes take
// turns. When that rename fails but a target exists (on Windows a running
// frpc.exe cannot be replaced), a warning is logged and the existing file is
// used. An empty dataDir is refused.
Result<std::string> Extract(const std::string& dataDir, const std::string& name, std::string_view content);

// Extract with the rename step supplied by the caller, so tests can make it fail.
using RenameFunc = std::function<Status(const std::string& from, const std::string& to)>;
Result<std::string> ExtractWith(const std::string& dataDir, const std::string& name, std::string_view content,
                                const RenameFunc& rename);

// Writes the carried frpc out as DataDir/bin/frpc.exe and returns its path;
// an empty path when the build carries none.
Result<std::string> ExtractBundledFrpc(const config::Config& cfg);
Result<std::string> ExtractBundledFrpc(const config::Config& cfg, std::string_view content);

// Decides between the configured frpc and the carried one: an empty path keeps
// cfg.FrpcBin; otherwise the path of the written-out frpc, which the caller
// puts into FrpcBin (in memory only).
Result<std::string> EnsureBundledFrpc(const config::Config& cfg);
Result<std::string> EnsureBundledFrpc(const config::Config& cfg, std::string_view content);

// The decision EnsureBundledFrpc makes, without writing anything: whether a
// start uses the carried frpc (content) rather than cfg.FrpcBin.
bool UsesCarriedFrpc(const config::Config& cfg, std::string_view content);

// Where the carried frpc is written out: DataDir/bin/frpc.exe.
std::string CarriedFrpcPath(const config::Config& cfg);

}  // namespace zarn::bundled
