#pragma once
// Small UTF-8 helpers shared by the log and the JSON writers.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::utf8 {

// Decodes one code point at s[i]. Returns its length in bytes (1-4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t Decode(std::string_view s, std::size_t i, char32_t& out);

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols (Unicode 15.0 categories L, M, N, P, S) and the ASCII space; not
// controls, format characters, other spaces, private use or unassigned.
bool IsPrint(char32_t r);

// Whether a code point is a Unicode white space character.
bool IsSpace(char32_t r);

// Whether `text` equals the ASCII name `asciiName` without regard to letter
// case, with Unicode simple case folding: besides the ASCII letters, the
// Kelvin sign (U+212A) matches "k" and the long s (U+017F) matches "s", the
// only other characters that fold to ASCII. Invalid UTF-8 never matches.
bool EqualFoldAscii(std::string_view text, std::string_view asciiName);

// At most maxBytes of s, cut before a character that would not fit whole,
// followed by "…" when anything was cut. Used to keep texts that quote outside
// input short.
std::string Truncate(std::string_view s, std::size_t maxBytes);

// Limits for texts built from outside input: an excerpt of the input quoted in
// an error text, and a whole error text or activity-log line.
inline constexpr std::size_t kExcerptBytes = 64;
inline constexpr std::size_t kMaxTextBytes = 1024;

}  // namespace zarn::utf8
