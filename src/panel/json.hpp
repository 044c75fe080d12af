#pragma once
// The panel's JSON answers: compact, fields in declared order, and strings
// escaped so that the text is safe to embed in HTML.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/snapshot.hpp"
#include "core/error.hpp"

namespace zarn::panel {

// A JSON string literal with its quotes. '<', '>', '&', U+2028 and U+2029 are
// written as \u escapes and each byte that is not valid UTF-8 as \ufffd.
std::string QuoteJSON(std::string_view s);

// The JSON texts of the answers, without the final line feed.
std::string SnapshotJSON(const agent::Snapshot& s);

// The status answer read back, as another program on the machine reads a
// running client's panel. Fields of the wrong type are left empty and unknown
// keys skipped; a text that is no JSON object, longer than
// kMaxSnapshotJSONBytes or nested deeper than kMaxSnapshotJSONDepth is an error.
inline constexpr std::size_t kMaxSnapshotJSONBytes = std::size_t{16} << 20;
inline constexpr int kMaxSnapshotJSONDepth = 16;
Result<agent::Snapshot> ParseSnapshotJSON(std::string_view body);

// {"lines":[...]} or {"lines":null}: the newest lines whose JSON fits in
// kMaxLinesJSONBytes (the oldest are left out).
inline constexpr std::size_t kMaxLinesJSONBytes = std::size_t{1024} * 1024;
std::string LinesJSON(const std::optional<std::vector<std::string>>& lines);
// The lines of that answer read back (none for null); the same limits and
// errors as ParseSnapshotJSON, and entries that are no string skipped.
Result<std::vector<std::string>> ParseLinesJSON(std::string_view body);
std::string ErrorJSON(std::string_view message);  // {"error":"..."}

// The setup body: the first JSON value of the text, keys matched without
// regard to letter case. nullopt when the text is not a usable object.
struct SetupRequest {
  std::string ServerURL;
  std::string ClientID;
  std::string ClientKey;
};
std::optional<SetupRequest> DecodeSetup(std::string_view body);

}  // namespace zarn::panel
