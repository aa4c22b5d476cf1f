#pragma once
// ASCII text helpers every module uses: trimming blanks and changing the case of ASCII letters.
#include <string>
#include <string_view>

namespace marvolane::text {

// True for space, tab, line feed, carriage return, vertical tab and form feed.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Without blanks at both ends.
std::string_view trim_view(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }
// ASCII letters changed; every other byte (UTF-8 sequences included) kept as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace marvolane::text
