#pragma once
// Code-point helpers behind the display texts: strict and lenient UTF-8, and the three single-byte
// code pages the text preview falls back to. Decoders follow the usual codec rules: strict UTF-8
// refuses surrogates, overlong forms and values past U+10FFFF; the lenient one puts one U+FFFD in
// place of each maximal invalid subsequence; a code page refuses the bytes it leaves undefined.
#include <optional>
#include <string>
#include <string_view>

namespace marvolane::unicode {

enum class CodePage { windows_1254, windows_1252, latin_1 };

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);
std::u32string decode_utf8_lenient(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

std::optional<std::u32string> decode_code_page(std::string_view bytes, CodePage page);
// Nothing when a character has no byte in the code page.
std::optional<std::string> encode_code_page(std::u32string_view text, CodePage page);

// The characters a Unicode-aware trim removes (white space, the separators and the ASCII
// information separators 0x1C..0x1F).
bool is_space(char32_t c);

}  // namespace marvolane::unicode
