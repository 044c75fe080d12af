// The configuration loader on any file text: it either refuses the file with
// the usual message or gives a record that, once saved, loads back to the
// same record (and saves to the same bytes again).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "support.hpp"

using zarn::fuzz::Show;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = zarn::fuzz::ScratchDir() + "/zarn-client.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good(), "cannot write " + path);
  }

  auto loaded = zarn::config::Load(path);
  if (!loaded) {
    const std::string& msg = loaded.error().Message();
    FUZZ_CHECK(msg.starts_with("解析配置文件失败: "), "unexpected error " + Show(msg));
    return 0;
  }
  FUZZ_CHECK(loaded->ConfigPath == path, "config path " + Show(loaded->ConfigPath));

  const std::string encoded = zarn::config::Encode(*loaded);
  auto saved = loaded->Save();
  FUZZ_CHECK(saved.has_value(), "save failed: " + saved.error().Message());
  auto again = zarn::config::Load(path);
  FUZZ_CHECK(again.has_value(),
             "the saved file does not load: " + (again ? std::string() : again.error().Message()) +
                 "\nsaved text:\n" + Show(encoded) + "\nfrom:\n" + Show(text));
  const std::string diff = zarn::fuzz::ConfigDifference(*loaded, *again);
  FUZZ_CHECK(diff.empty(), "the saved record loads back different:\n" + diff + "\nfrom:\n" + Show(text));
  FUZZ_CHECK(zarn::config::Encode(*again) == encoded, "saved text changed on the second save");
  return 0;
}
