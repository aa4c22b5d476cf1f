#pragma once
// Small text helpers shared by the engine (ASCII case, trimming, splitting, UTF-8 code points).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marvolane::engine_text {

// Trims ASCII whitespace (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);

// Decodes UTF-8 into code points; each invalid byte becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view s);
std::string code_points_to_utf8(std::u32string_view cps);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);

}  // namespace marvolane::engine_text
