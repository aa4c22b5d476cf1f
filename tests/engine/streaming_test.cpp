// Progress reports of long file operations: the record, the bar, the speed text, the shared
// throttle and the printed form.
#include "engine/progress.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::ScopedEnv;

namespace {

TEST(ProgressTest, ReportsRecordBarAndSpeedText) {
    ProgressReport r = make_progress_report(50, 200, 2.0, "Decrypting");
    EXPECT_EQ(r.action, "Decrypting");
    EXPECT_EQ(r.percent, 25);
    EXPECT_DOUBLE_EQ(r.speed, 25.0);
    EXPECT_EQ(r.eta_seconds, 6);
    EXPECT_EQ(make_progress_report(0, 10, 0.0, "Encrypting").eta_seconds, 0);
    EXPECT_EQ(progress_bar(0), "[------------]");
    EXPECT_EQ(progress_bar(25), "[###---------]");
    EXPECT_EQ(progress_bar(99), "[###########-]");
    EXPECT_EQ(progress_bar(100), "[############]");
    EXPECT_EQ(format_size(0), "0.0 KB/s");
    EXPECT_EQ(format_size(1536), "1.5 KB/s");
    EXPECT_EQ(format_size(1048575), "1024.0 KB/s");
    EXPECT_EQ(format_size(1048576), "1.0 MB/s");
    EXPECT_EQ(format_size(3.5 * 1048576), "3.5 MB/s");
}

TEST(ProgressTest, CallbackReportsAreThrottledButTheLastAlwaysPasses) {
    ScopedEnv emit("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0.2");
    std::vector<ProgressReport> seen;
    set_progress_callback([&](const ProgressReport& r) {
        seen.push_back(r);
        throw std::runtime_error("a broken display");  // ignored
    });
    auto start = ProgressClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(210));  // past any earlier report
    for (int i = 1; i <= 99; ++i) render_progress(i, 100, start, "Encrypting");
    render_progress(100, 100, start, "Encrypting");
    render_progress(5, 0, start, "Encrypting");  // nothing for an empty total
    set_progress_callback(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].processed, 1);
    EXPECT_EQ(seen[1].processed, 100);
    EXPECT_EQ(seen[1].percent, 100);

    // Without a callback the four lines go to standard output.
    ::testing::internal::CaptureStdout();
    render_progress(50, 100, start, "Decrypting");
    render_progress(100, 100, start, "Decrypting");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Decrypting...\n[######------] %50\nSpeed: "), std::string::npos) << out;
    EXPECT_NE(out.find("s\r"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
