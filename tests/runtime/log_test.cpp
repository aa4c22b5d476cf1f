// The structured log: record format, appending, the tail reader and crash reporting.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/app_runtime.h"
#include "runtime_fixture.h"

namespace marvolane::testing {
namespace {

// Checks the structured log from formatting one record up to what remains after a crash. Format
// tests call the formatter with a fixed time text, while the file tests write through the logger
// or prepare a log by hand and read it back. A crash would end the test program, so those tests
// start the same executable again with this variable set to a failure mode. The child fails during
// static initialization, before its main function, and the parent then reads its wait status, its
// standard error and the shared log file.
constexpr const char* kCrashChildEnv = "MARVOLANE_RUNTIME_CRASH_CHILD";

// When this test program is started again as a crash child, it installs the crash hook and then
// fails the way the variable says, before any test runs. The exception is thrown outside every
// handler, as an unhandled error of the main thread is.
[[maybe_unused]] const bool kCrashChildRan = [] {
    const char* mode = std::getenv(kCrashChildEnv);
    // An ordinary run has no such variable, and an empty value counts the same, so initialization
    // goes on and the tests run.
    if (!mode || !*mode) return false;
    install_crash_reporting();
    // Quotes and a non-ASCII letter in the message make the crash record prove its escaping.
    if (std::string(mode) == "exception") throw std::runtime_error("boom: \"quoted\" \xC3\xA9");
    if (std::string(mode) == "signal") std::raise(SIGSEGV);
    if (std::string(mode) == "fault") {
        // A real invalid write (address 8, computed at run time so the compiler keeps it).
        volatile int* bad = reinterpret_cast<volatile int*>(std::strtoul("8", nullptr, 10));
        *bad = 1;
    }
    if (std::string(mode) == "twice") {
        install_crash_reporting();
        throw std::logic_error("second install is harmless");
    }
    // Reached for an unknown mode or when the failure did not end the process. A plain exit code
    // makes the parent's check for death by signal fail, and no test runs in the child.
    std::_Exit(3);
}();

// "YYYY-MM-DDTHH:MM:SS" with optional ".ffffff", then "+00:00".
bool is_timestamp_text(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // In a pattern, d stands for one digit and any other character for itself. The length test
    // comes first, so a short text is refused without reading past its end.
    auto matches = [](const std::string& text, std::size_t at, const std::string& pattern) {
        if (text.size() < at + pattern.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const char c = text[at + i];
            if (pattern[i] == 'd' ? !(c >= '0' && c <= '9') : c != pattern[i]) return false;
        }
        return true;
    };
    if (!matches(t, 0, shape)) return false;
    std::size_t at = shape.size();
    if (t.size() > at && t[at] == '.') {
        if (!matches(t, at, ".dddddd")) return false;
        // Skips the dot and its six digits.
        at += 7;
    }
    // The offset must be all that remains, so trailing characters or another zone are refused.
    return t.substr(at) == "+00:00";
}

// Splits at line feeds without keeping them. A line feed at the end of the file does not produce
// an extra empty line, so the count equals the number of records.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ChildResult {
    // The raw status from waitpid, to be taken apart with the wait macros; it is not an exit code.
    int status = 0;
    std::string err;
};

// Runs this program again with the crash-child variable set and its standard error captured.
ChildResult run_crash_child(const std::string& mode, const std::filesystem::path& err_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kCrashChildEnv, mode.c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0:handle_segv=0", 1);
        // Standard error is redirected before the program is replaced, and the open stream carries
        // over. The codes 97 and 98 tell a failed redirect from a failed start.
        if (FILE* f = std::freopen(err_file.c_str(), "w", stderr); !f) std::_Exit(97);
        ::execl("/proc/self/exe", "runtime_tests", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(98);
    }
    ChildResult r;
    ::waitpid(pid, &r.status, 0);
    // Read after the wait, when the child has ended and its output is complete.
    r.err = read_file(err_file);
    return r;
}

class LogTest : public RuntimeTest {};

TEST(LogFormat, RecordLayoutMatchesTheFixedLineFormat) {
    EXPECT_EQ(format_log_record("T", "status", {{"message", "Backup restored"}}),
              R"({"ts": "T", "event": "status", "message": "Backup restored"})");
    // Without fields the record closes right after the event, with no trailing comma.
    EXPECT_EQ(format_log_record("T", "background_mode_enabled", {}), R"({"ts": "T", "event": "background_mode_enabled"})");
}

TEST(LogFormat, FieldValuesAreWrittenAsAsciiJson) {
    struct Case {
        const char* label;
        LogField field;
        std::string expected;  // the text after "v": 
    };
    const std::runtime_error err("disk \"full\"");
    const std::vector<Case> cases = {
        {"non-ascii letter", {"v", "caf\xC3\xA9"}, R"("caf\u00e9")"},
        {"astral character", {"v", "\xF0\x9F\x98\x80"}, R"("\ud83d\ude00")"},
        {"control characters", {"v", "a\nb\tc\x01"}, R"("a\nb\tc\u0001")"},
        {"path object", {"v", std::filesystem::path("/home/u/My Files/a.txt")}, R"("/home/u/My Files/a.txt")"},
        {"exception", {"v", err}, R"("disk \"full\"")"},
        {"bytes", {"v", Bytes{0x00, 0xAB}}, R"("00ab")"},
        {"integer", {"v", 42}, "42"},
        {"zero", {"v", 0}, "0"},
        {"boolean", {"v", true}, "true"},
        {"null", {"v", nullptr}, "null"},
        {"nested", {"v", nlohmann::ordered_json{{"b", 1}, {"a", {1, 2}}}}, R"({"b": 1, "a": [1, 2]})"},
        {"invalid utf-8", {"v", std::string("x\xFFy")}, R"("x\ufffdy")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The expected text is put into a full record, so the comparison covers the separators
        // around the value as well as the value.
        EXPECT_EQ(format_log_record("T", "e", {c.field}), R"({"ts": "T", "event": "e", "v": )" + c.expected + "}");
    }
}

TEST(LogFormat, FieldsKeepTheCallersOrder) {
    // The names are deliberately out of alphabetical order, so a container that sorts its keys
    // would fail here.
    EXPECT_EQ(format_log_record("T", "e", {{"zeta", 1}, {"alpha", 2}, {"mid", 3}}),
              R"({"ts": "T", "event": "e", "zeta": 1, "alpha": 2, "mid": 3})");
}

TEST(LogFormat, OversizedFieldIsCutAtACharacterBoundaryAndMarked) {
    std::string big;
    while (big.size() < 3 * kMaxLogFieldBytes) big += "\xC3\xA9";  // two-byte letters
    const std::string line = format_log_record("T", "e", {{"v", big}});
    // Parsing shows that the cut falls inside the value and leaves the quotes and braces around it
    // whole.
    const auto parsed = nlohmann::json::parse(line);
    const std::string v = parsed["v"];
    // The limit applies to the kept text, and the mark is added on top of it.
    EXPECT_LE(v.size(), kMaxLogFieldBytes + std::string(kTruncatedMark).size());
    EXPECT_TRUE(v.ends_with(kTruncatedMark));
    EXPECT_EQ(v.find("\xEF\xBF\xBD"), std::string::npos) << "a split letter would show as U+FFFD";
}

TEST_F(LogTest, EventsAppendWholeLinesToTheLogFile) {
    log_event("status", {{"message", "Backup restored"}});
    log_event("device_trusted", {{"username", "owner"}, {"device", "laptop"}});
    ASSERT_TRUE(std::filesystem::is_regular_file(log_file()));
    EXPECT_EQ(get_log_path(), log_file());
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "{\"ts\": \"";
    const std::string tail = "\", \"event\": \"status\", \"message\": \"Backup restored\"}";
    ASSERT_TRUE(lines[0].starts_with(head) && lines[0].ends_with(tail)) << lines[0];
    // Removes the known start and end of the line, so that what lies between them is the time text
    // alone.
    EXPECT_TRUE(is_timestamp_text(lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size()))) << lines[0];
    const auto second = nlohmann::ordered_json::parse(lines[1]);
    std::vector<std::string> keys;
    for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "username", "device"}));
    // Repeated setup returns the same object, so callers share one logger instead of each opening
    // their own.
    EXPECT_EQ(&setup_structured_logging(), &setup_structured_logging());
}

TEST_F(LogTest, WriterAppendsToAnExistingLogAndNeverTruncatesIt) {
    std::filesystem::create_directories(log_file().parent_path());
    // The older line is in place before the first event of this test, so the writer has to open a
    // file that already has content.
    write_file(log_file(), "{\"ts\": \"old\", \"event\": \"status\", \"message\": \"kept\"}\n");
    log_event("status", {{"message", "new"}});
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
    EXPECT_NE(lines[1].find("new"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // The padding makes each record over 300 bytes long, and thread and index mark where
            // it came from.
            for (int i = 0; i < kEach; ++i) log_event("status", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    // The count alone could hide two records mixed into each other; each line must also be valid
    // JSON by itself.
    for (const auto& line : lines) ASSERT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST_F(LogTest, UnwritableLogNeverReachesTheCaller) {
    std::filesystem::create_directories(app_dir());
    // A file where the folder belongs makes both creating the folder and opening the log fail,
    // which the logger has to absorb.
    write_file(app_dir() / "logs", "a file where the folder should be");
    EXPECT_NO_THROW(log_event("status", {{"message", "lost"}}));
    EXPECT_TRUE(tail_logs().empty());
}

TEST_F(LogTest, TailOfAMissingLogIsEmpty) {
    EXPECT_TRUE(tail_logs(200).empty());
}

TEST_F(LogTest, TailReturnsTheLastLinesOldestFirst) {
    std::filesystem::create_directories(log_file().parent_path());
    std::string content;
    for (int i = 1; i <= 10; ++i) content += "line " + std::to_string(i) + "\n";
    write_file(log_file(), content);
    struct Case {
        int limit;
        std::vector<std::string> expected;
    };
    // A limit below 1 is treated as 1, so 0 and -5 both give the last line. A limit above the line
    // count gives the whole file: 300 returns all ten.
    const std::vector<Case> cases = {
        {0, {"line 10"}},
        {-5, {"line 10"}},
        {1, {"line 10"}},
        {3, {"line 8", "line 9", "line 10"}},
        {300, {"line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(tail_logs(c.limit), c.expected);
    }
}

TEST_F(LogTest, TailReadsAcrossBlocksAndDropsUndecodableBytes) {
    std::filesystem::create_directories(log_file().parent_path());
    std::string content;
    std::vector<std::string> expected_all;
    for (int i = 0; i < 6000; ++i) {
        // The padding varies from 0 to 96 letters, so line ends fall at uneven offsets and some
        // lines are likely to cross the edge of a read block.
        std::string line = "entry-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'z');
        expected_all.push_back(line);
        content += line + "\n";
    }
    content += "bad\xFF\xFEtail \xC3\xA9\n";  // the last line: two stray bytes and one real letter
    expected_all.push_back("badtail \xC3\xA9");
    content += "\n";                          // an empty line is still a line
    expected_all.push_back("");
    // The last line has no line feed, as when a write is still under way, and must be returned all
    // the same.
    content += "no final line feed";
    expected_all.push_back("no final line feed");
    write_file(log_file(), content);
    // The file has 6000 + 3 = 6003 lines. A limit of 1 gives the unfinished line, 2 adds the empty
    // line before it, 5999 starts at entry-4, and 10000 is more than there are.
    for (int limit : {1, 2, 5, 1234, 5999, 10000}) {
        SCOPED_TRACE(limit);
        const auto got = tail_logs(limit);
        // Caps the limit at the number of lines, since the iterator below must not step back past
        // the start of the vector.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(limit), expected_all.size());
        const std::vector<std::string> expected(expected_all.end() - static_cast<std::ptrdiff_t>(n), expected_all.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(LogSanitize, EchoedSecretsAreRemovedAndTheMessageBounded) {
    const std::string password = "p@ss word\"1";
    // The reply echoes the password in three forms: escaped inside JSON, percent-encoded in a form
    // body, and raw. Removing the plain text alone would leave the other two.
    const std::string reply = "{\"error\":\"bad login\",\"echo\":{\"password\":\"p@ss word\\\"1\"},\"form\":\"password=p%40ss+word%221\"}"
                              " raw p@ss word\"1";
    // The empty entry in the list must be passed over; an empty text matches everywhere, and the
    // harmless part of the message has to survive.
    const std::string clean = sanitize_log_message(reply, {password, ""});
    EXPECT_EQ(clean.find("p@ss"), std::string::npos) << clean;
    EXPECT_EQ(clean.find("p%40ss"), std::string::npos) << clean;
    EXPECT_NE(clean.find("bad login"), std::string::npos);
    EXPECT_NE(clean.find("[redacted]"), std::string::npos);

    std::string long_reply;
    while (long_reply.size() < 5000) long_reply += "\xC3\xA9rror ";
    const std::string bounded = sanitize_log_message(long_reply, {}, 100);
    // The kept text is at most 100 bytes, and the three dots come on top of that.
    EXPECT_LE(bounded.size(), 103u);
    EXPECT_TRUE(bounded.ends_with("..."));
    // Serializing throws on broken UTF-8, so this also checks that the cut did not split a
    // two-byte letter.
    EXPECT_TRUE(nlohmann::json::accept(nlohmann::json(bounded).dump()));
}

TEST_F(LogTest, UncaughtExceptionLeavesOneCrashLineAndTheDefaultHandlingRuns) {
    const auto r = run_crash_child("exception", home_.home() / "stderr.txt");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
    // After the record is written, the default termination still runs and ends the process with an
    // abort.
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_NE(r.err.find("terminate called after throwing an instance of 'std::runtime_error'"), std::string::npos)
        << r.err;

    const auto lines = read_lines(log_file());
    // An uncaught exception passes through both the terminate path and the abort signal, so the
    // second must not log again what the first has recorded.
    ASSERT_EQ(lines.size(), 1u) << "exactly one crash record, not a second one for the abort";
    EXPECT_EQ(lines[0].find_first_of("\n\xC3"), std::string::npos) << "one ASCII line";
    const auto rec = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "error_type", "error", "traceback"}));
    EXPECT_EQ(rec["event"], "crash");
    EXPECT_EQ(rec["error_type"], "std::runtime_error");
    EXPECT_EQ(rec["error"], "boom: \"quoted\" \xC3\xA9");
    const std::string tb = rec["traceback"];
    EXPECT_NE(tb.find('\n'), std::string::npos);
    // The traceback ends with the type and message, so its last line says what failed.
    EXPECT_TRUE(tb.ends_with("std::runtime_error: boom: \"quoted\" \xC3\xA9")) << tb;
    EXPECT_NE(lines[0].find("\\n"), std::string::npos) << "line feeds of the traceback are escaped";
}

TEST_F(LogTest, FatalSignalLeavesACrashLineWrittenFromTheHandler) {
    const auto r = run_crash_child("signal", home_.home() / "stderr.txt");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
    // The process must still die from the original signal and not exit normally, so that whoever
    // started it sees the real cause.
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 1u);
    const auto rec = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(rec["event"], "crash");
    EXPECT_EQ(rec["error_type"], "SIGSEGV");
    EXPECT_EQ(rec["error"], "Segmentation fault");
    // The time text from the signal path must have the same shape as in ordinary records.
    EXPECT_TRUE(is_timestamp_text(rec["ts"].get<std::string>())) << rec["ts"];
    EXPECT_TRUE(rec["traceback"].get<std::string>().ends_with("SIGSEGV: Segmentation fault"));
}

TEST_F(LogTest, InvalidMemoryAccessIsRecordedWithItsFaultAddress) {
    // The parent writes this line first, so the child's crash record has to be appended to an
    // existing log.
    log_event("status", {{"message", "before the fault"}});
    const auto r = run_crash_child("fault", home_.home() / "stderr.txt");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 2u) << "the earlier line is kept, one crash line is added";
    EXPECT_NE(lines[0].find("before the fault"), std::string::npos);
    const auto rec = nlohmann::ordered_json::parse(lines[1]);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "error_type", "error", "traceback"}));
    EXPECT_EQ(rec["error_type"], "SIGSEGV");
    const std::string tb = rec["traceback"];
    // The child writes to address 8, and that value has to appear in the traceback, which shows
    // that it was taken from the signal's own data.
    EXPECT_NE(tb.find("\n  fault address 0x8\n"), std::string::npos) << tb;
    EXPECT_NE(tb.find("\n  at 0x"), std::string::npos) << tb;
    // A frame at address zero would mean that the instruction pointer was not picked up.
    EXPECT_EQ(tb.find("\n  at 0x0\n"), std::string::npos) << "the faulting instruction is named";
}

TEST_F(LogTest, InstallingTwiceRecordsACrashOnce) {
    const auto r = run_crash_child("twice", home_.home() / "stderr.txt");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    const auto lines = read_lines(log_file());
    // The child installed the hook twice before throwing, and one record shows that the second
    // call did not stack another handler.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["error_type"], "std::logic_error");
}

}  // namespace
}  // namespace marvolane::testing
