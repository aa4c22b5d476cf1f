#pragma once
// Time as text, in the forms the stored records, logs and containers use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marvolane {

// UTC as "YYYY-MM-DDTHH:MM:SS[.ffffff]{zone}": microseconds left out when zero; `zone` is
// "+00:00" in the store's records and logs, "Z" where a service expects it.
std::string format_utc(std::chrono::system_clock::time_point t, std::string_view zone = "+00:00");
// The current time in that form.
std::string utc_now();
// The current time through strftime in UTC (for file-name stamps such as "%Y%m%d%H%M%S").
std::string utc_time_text(const char* strftime_format);
// The current local time through strftime.
std::string local_time_text(const char* strftime_format);
// Local time to the second without zone, "YYYY-MM-DDTHH:MM:SS" (a container's creation time).
std::string local_now_iso();
// Microseconds since the epoch of a "YYYY-MM-DDTHH:MM:SS[.ffffff](+00:00|Z)" text; nullopt when
// the text is not in that form.
std::optional<std::int64_t> parse_utc_micros(std::string_view text);

}  // namespace marvolane
