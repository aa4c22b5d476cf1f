#pragma once
// The structured log (logs/marvolane.jsonl), crash reporting and diagnostics bundles.
//
// Every record is one JSON object on one line: "ts", "event", then the caller's fields in the
// caller's order, ASCII only (\u escapes), ", " and ": " as separators. The device agent reads
// this file from outside, so its place and line format stay fixed.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace marvolane {

// Longest text kept in one log field; longer values are cut (at a character boundary) and
// marked, so a runaway message cannot swell the log or a diagnostics bundle.
inline constexpr std::size_t kMaxLogFieldBytes = 16 * 1024;
inline constexpr const char* kTruncatedMark = " [truncated]";

// One named field of a log record. Values JSON cannot hold (paths, errors, bytes) become text.
struct LogField {
    std::string name;
    nlohmann::ordered_json value;

    LogField(std::string n, nlohmann::ordered_json v) : name(std::move(n)), value(std::move(v)) {}
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    LogField(std::string n, T v) : name(std::move(n)), value(v) {}
    LogField(std::string n, std::nullptr_t) : name(std::move(n)), value(nullptr) {}
    LogField(std::string n, const char* v) : name(std::move(n)), value(v ? v : "") {}
    LogField(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
    LogField(std::string n, const std::string& v) : name(std::move(n)), value(v) {}
    LogField(std::string n, const std::filesystem::path& v) : name(std::move(n)), value(v.string()) {}
    LogField(std::string n, const std::exception& e) : name(std::move(n)), value(std::string(e.what())) {}
    LogField(std::string n, const Bytes& b) : name(std::move(n)), value(to_hex(b)) {}
};
using LogFields = std::vector<LogField>;

// The process's log writer: the log file opened for appending, one whole line per record.
class LogWriter {
public:
    explicit LogWriter(std::filesystem::path path);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Appends `line` and a line feed in one write. Errors are swallowed.
    void write_line(std::string_view line);
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::mutex mutex_;
};

// logs/marvolane.jsonl in the application directory (the folder is created).
std::filesystem::path get_log_path();
// Made once per process; later calls return the same writer. Throws OsError when the log
// cannot be opened (log_event swallows that).
LogWriter& setup_structured_logging();
// Closes the writer so the next event opens the log of the current application directory
// (tests only).
void reset_structured_logging_for_tests();

// The record line for an event (without the line feed).
std::string format_log_record(std::string_view ts, std::string_view event, const LogFields& fields);

// Appends one record; never raises.
void log_event(std::string_view event, const LogFields& fields = {});
void log_event(std::string_view event, std::initializer_list<LogField> fields);

// A message fit for the log: every echo of the given secrets (as typed, URL-form encoded or
// JSON escaped) replaced by "[redacted]", invalid UTF-8 dropped, cut to `max_bytes`.
std::string sanitize_log_message(std::string_view message, const std::vector<std::string>& secrets,
                                 std::size_t max_bytes = 500);

// Records every unhandled C++ exception and every fatal signal as a "crash" event, then hands
// it on to the default handling. Installed once; later calls do nothing.
void install_crash_reporting();

// The last max(1, limit) lines of the log, oldest first, read from the end of the file.
std::vector<std::string> tail_logs(int limit = 200);

// The ZIP bundle (Deflate) of the log and `extra_files`, each under its bare name; missing or
// non-regular files are skipped; an existing file at `output` is replaced. Returns `output`.
std::filesystem::path export_diagnostics_bundle(const std::filesystem::path& output,
                                                const std::vector<std::filesystem::path>& extra_files = {});

// The bundle plus "<bundle>.sig": HMAC-SHA256 of the bundle bytes under the audit signing key,
// 64 lower-case hex digits, no line feed. Returns the bundle path and the signature path.
std::pair<std::filesystem::path, std::filesystem::path> export_signed_diagnostics_bundle(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& extra_files = {});

}  // namespace marvolane
