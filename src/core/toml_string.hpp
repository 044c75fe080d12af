#pragma once
// The TOML basic-string form both of our TOML writers use.
#include <string>
#include <string_view>

namespace zarn {

// Appends s in double quotes: \" \\ \b \t \n \f \r, \u00XX for other control
// characters and DEL, every other byte (non-ASCII included) as it is. With
// escapeBraces, "{" is written as \u007b as well (TOML reads it back as "{").
void AppendTomlString(std::string& out, std::string_view s, bool escapeBraces = false);

}  // namespace zarn
