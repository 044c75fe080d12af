#pragma once
// The page files (index.html, app.js, style.css) that the build embeds.

#include <span>
#include <string_view>

namespace zarn::panel {

struct PageFile {
  std::string_view name;  // "index.html", "app.js", "style.css"
  std::string_view content;
};

// The files generated from src/panel/web at build time.
std::span<const PageFile> EmbeddedPage();

}  // namespace zarn::panel
