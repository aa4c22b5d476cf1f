/*
 * Turns clock times into text and one date-time form back into microseconds since the epoch.
 * Formatting splits the time into whole seconds and a fraction and lets the C library break up the
 * seconds. Parsing consumes a shrinking view piece by piece and does its own calendar arithmetic,
 * so the process time zone plays no part.
 */
#include "base/time_text.h"

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace marvolane {

namespace {

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first; the POSIX one takes the input first.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::string strftime_text(const char* format, const std::tm& tm) {
    char buf[128];
    // A result that does not fit gives 0, so the caller gets an empty string instead of
    // unspecified buffer contents.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the C library's time zone.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// On failure neither the view nor `out` changes.
bool take_digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
}

bool take_char(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::string format_utc(std::chrono::system_clock::time_point t, std::string_view zone) {
    using namespace std::chrono;
    // floor rounds down before 1970 too: half a second before the epoch gives second -1 and 500000
    // microseconds, not a negative fraction.
    const auto secs = floor<seconds>(t);
    const auto micros = duration_cast<microseconds>(t - secs).count();
    const std::tm g = utc_tm(system_clock::to_time_t(secs));
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", g.tm_year + 1900, g.tm_mon + 1,
                                  g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
    if (micros) out += fmt::format(".{:06d}", micros);
    out += zone;
    return out;
}

std::string utc_now() { return format_utc(std::chrono::system_clock::now()); }

std::string utc_time_text(const char* strftime_format) {
    return strftime_text(strftime_format, utc_tm(std::time(nullptr)));
}

std::string local_time_text(const char* strftime_format) {
    return strftime_text(strftime_format, local_tm(std::time(nullptr)));
}

std::string local_now_iso() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

std::optional<std::int64_t> parse_utc_micros(std::string_view text) {
    std::string_view s = text;
    int y, mo, d, h, mi, sec;
    if (!take_digits(s, 4, y) || !take_char(s, '-') || !take_digits(s, 2, mo) || !take_char(s, '-') ||
        !take_digits(s, 2, d) || !take_char(s, 'T') || !take_digits(s, 2, h) || !take_char(s, ':') ||
        !take_digits(s, 2, mi) || !take_char(s, ':') || !take_digits(s, 2, sec))
        return std::nullopt;
    // Second 60 is let through and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::int64_t micros = 0;
    if (take_char(s, '.')) {
        std::int64_t scale = 100000;
        std::size_t digits = 0;
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            // ".5" gives 500000. After six digits scale is 0, so further ones are consumed but
            // dropped.
            if (scale > 0) micros += (s.front() - '0') * scale;
            scale /= 10;
            s.remove_prefix(1);
            ++digits;
        }
        if (digits == 0) return std::nullopt;
    }
    if (!s.empty() && s != "+00:00" && s != "Z") return std::nullopt;
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec;
    return seconds * 1000000 + micros;
}

}  // namespace marvolane
