#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ledger_core::unicode {

// U+FFFD, given for every ill-formed UTF-8 sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed sequence gives
// kReplacement and skips its maximal ill-formed part (at least one byte). `pos` < size required.
char32_t next_code_point(std::string_view text, size_t& pos);
// Appends the UTF-8 form of `cp` (kReplacement for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The White_Space property (blank, tab, line breaks, U+3000 ideographic space, ...).
bool is_white_space(char32_t cp);
// The Alphabetic property (letters of any script, CJK ideographs included).
bool is_alphabetic(char32_t cp);
// Numeric characters: general categories Nd, Nl and No (1, ٣, Ⅻ, ½, ...).
bool is_numeric(char32_t cp);

// `text` without leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view text);

}  // namespace ledger_core::unicode
