/*
 * Checks the context object that carries a stop token, a progress receiver, owner prompts and a
 * security notifier into a running operation. A StopSource hands out the token, and the operation
 * polls it through check_stop, which throws OperationStopped with the recorded reason. Progress
 * goes to the callback given to the constructor, while prompts and notifier are plain pointers to
 * objects that the caller owns and must keep alive. Several tests leave these parts unset, because
 * a context without them still has to work. The two fakes below record what reaches them so that
 * the tests can compare it afterwards.
 */
#include "base/operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace marvolane;
using marvolane::testing::ScopedEnv;

namespace {

// A prompt layer that answers every yes/no question with `answer`.
class YesNoPrompts : public OwnerPrompts {
public:
    explicit YesNoPrompts(bool answer) : answer_(answer) {}
    void show_info(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    // An empty optional stands for an owner who gave no answer, so no test here can obtain a
    // secret or a file by accident.
    std::optional<std::string> prompt_secret(const std::string&, const std::string&) override { return std::nullopt; }
    bool ask_yes_no(const std::string&, const std::string& q) override {
        // The question text is kept and the title dropped; OwnerQuestions compares this list.
        asked.push_back(q);
        return answer_;
    }
    std::optional<std::filesystem::path> select_encrypted_file(const std::filesystem::path&,
                                                                const std::vector<std::filesystem::path>&) override {
        return std::nullopt;
    }
    std::vector<std::string> asked;

private:
    bool answer_;
};

class RecordingNotifier : public SecurityNotifier {
public:
    // The interface is noexcept, so an exception thrown while storing the notice would end the
    // process instead of reaching the test.
    void notify(const std::string& subject, const std::string& body) noexcept override {
        notices.emplace_back(subject, body);
    }
    std::vector<std::pair<std::string, std::string>> notices;
};

}  // namespace

TEST(StopRequest, SeenFromAnotherThreadWithItsReason) {
    // The last row has an empty action name, for which the sentence falls back to "Operation".
    struct Case {
        StopReason requested;
        const char* action;
        const char* sentence;
    };
    const Case cases[] = {
        {StopReason::pause, "Encryption", "Encryption paused by operator"},
        {StopReason::cancel, "Encryption", "Encryption cancelled by operator"},
        {StopReason::cancel, "Decryption", "Decryption cancelled by operator"},
        {StopReason::pause, "", "Operation paused by operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        StopSource source;
        OperationContext ctx;
        ctx.stop = source.token();
        EXPECT_NO_THROW(ctx.check_stop(c.action));
        // The temporary thread is joined in the same statement, so the request is complete before
        // the checks below read the token.
        std::thread([&] { EXPECT_TRUE(source.request_stop(c.requested)); }).join();
        // The first request wins: a later one changes nothing.
        EXPECT_FALSE(source.request_stop(c.requested == StopReason::pause ? StopReason::cancel : StopReason::pause));
        EXPECT_TRUE(ctx.stop_requested());
        try {
            ctx.check_stop(c.action);
            // Reached only if check_stop returned normally; without it a missing exception would
            // let the case pass unnoticed.
            ADD_FAILURE() << "no stop";
        } catch (const OperationStopped& e) {
            EXPECT_EQ(e.reason(), c.requested);
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

TEST(StopRequest, EmptyTokenNeverStops) {
    OperationContext ctx;
    EXPECT_FALSE(ctx.stop_requested());
    // A default token belongs to no source, and its reason reads as none rather than being an
    // error.
    EXPECT_EQ(ctx.stop.reason(), StopReason::none);
    EXPECT_NO_THROW(ctx.check_stop());
}

TEST(ProgressReports, ThrottledPerContextFinalAlwaysPasses) {
    // One hour between reports means that only the first and the final one can pass while the test
    // runs.
    ScopedEnv interval("MARVOLANE_PROGRESS_EMIT_INTERVAL", "3600");
    std::vector<ProgressReport> first, second;
    OperationContext a([&](const ProgressReport& r) { first.push_back(r); });
    OperationContext b([&](const ProgressReport& r) { second.push_back(r); });
    const auto start = ProgressClock::now();
    // Interleaved: a report of one context never uses up the interval of the other.
    for (int i = 1; i <= 50; ++i) {
        // Report 1 passes because nothing was sent before it; 2 to 50 fall inside the hour and are
        // dropped. With a shared timer, the first report of b would be lost to the one a has just
        // sent.
        a.report(i, 100, start, "Encrypting");
        b.report(i, 200, start, "Decrypting");
    }
    // Processed equals total, which makes this the final report and lets it skip the interval. So
    // a delivers 1 and 100, while b, stopping at 50 of 200, delivers only its first.
    a.report(100, 100, start, "Encrypting");
    a.report(5, 0, start, "Encrypting");  // nothing for an empty total
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].processed, 1);
    EXPECT_EQ(first[1].processed, 100);
    EXPECT_EQ(first[1].percent, 100);
    EXPECT_EQ(first[1].eta_seconds, 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].action, "Decrypting");
    EXPECT_EQ(second[0].total, 200);
}

TEST(ProgressReports, ReceiverErrorsDoNotStopTheWork) {
    // An interval of zero switches throttling off, so both calls must reach the throwing receiver
    // and the counter ends at 2.
    ScopedEnv interval("MARVOLANE_PROGRESS_EMIT_INTERVAL", "0");
    int calls = 0;
    OperationContext ctx([&](const ProgressReport&) {
        ++calls;
        throw std::runtime_error("display gone");
    });
    const auto start = ProgressClock::now();
    EXPECT_NO_THROW(ctx.report(1, 10, start, "Encrypting"));
    EXPECT_NO_THROW(ctx.report(2, 10, start, "Encrypting"));
    EXPECT_EQ(calls, 2);
    // No receiver was given here, and reporting must then do nothing.
    OperationContext quiet;
    EXPECT_NO_THROW(quiet.report(1, 10, start, "Encrypting"));
}

TEST(ProgressReports, RecordFields) {
    // 25 units in 0.5 s give 50 per second; the remaining 75 would take 1.5 s, and the estimate is
    // cut down to 1.
    ProgressReport r = make_progress_report(25, 100, 0.5, "Encrypting");
    EXPECT_EQ(r.percent, 25);
    EXPECT_DOUBLE_EQ(r.speed, 50.0);
    EXPECT_EQ(r.eta_seconds, 1);
    // The bar has 12 cells, so 50 percent fills 6 of them.
    EXPECT_EQ(progress_bar(50), "[######------]");
    EXPECT_EQ(progress_bar(100), "[############]");
    EXPECT_EQ(format_size(2048), "2.0 KB/s");
    EXPECT_EQ(format_size(3 * 1048576.0), "3.0 MB/s");
}

TEST(OwnerQuestions, WithoutPromptsTheSafeAnswer) {
    OperationContext ctx;
    // With no prompts set nobody can agree, so the answer is no.
    EXPECT_FALSE(ctx.ask_yes_no("Encrypt", "Continue?"));
    YesNoPrompts yes(true);
    ctx.prompts = &yes;
    EXPECT_TRUE(ctx.ask_yes_no("Encrypt", "Continue?"));
    EXPECT_EQ(yes.asked, std::vector<std::string>{"Continue?"});
}

TEST(SecurityNotices, GoToTheContextsNotifierOnly) {
    OperationContext ctx;
    EXPECT_NO_THROW(ctx.notify("Marvolane alert", "nobody listens"));
    RecordingNotifier notifier;
    ctx.notifier = &notifier;
    ctx.notify("Marvolane alert", "Invalid file password attempt detected for a.txt.");
    ASSERT_EQ(notifier.notices.size(), 1u);
    EXPECT_EQ(notifier.notices[0].second, "Invalid file password attempt detected for a.txt.");
}

// The way a window calls the core: the user-interface thread waits on a condition while a worker
// runs the operation with its own context, and a stop from the waiting side reaches the worker.
TEST(OperationContext, StopFromTheWaitingThreadReachesTheWorker) {
    StopSource source;
    std::mutex m;
    std::condition_variable cv;
    bool started = false, finished = false;
    std::string outcome;
    // The token is copied into the lambda when the thread is created, so the worker polls its own
    // copy.
    std::thread worker([&, token = source.token()] {
        OperationContext ctx;
        ctx.stop = token;
        {
            std::lock_guard lock(m);
            started = true;
        }
        cv.notify_all();
        try {
            for (;;) {
                ctx.check_stop("Decryption");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const OperationStopped& e) {
            std::lock_guard lock(m);
            outcome = e.what();
            finished = true;
        }
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // Waiting for started ensures that the worker is running before the stop is requested.
    cv.wait(lock, [&] { return started; });
    source.request_stop(StopReason::cancel);
    // Waiting releases the mutex, which the worker needs to store its outcome. The ten-second
    // limit turns a stop that never arrives into a failed assertion instead of an endless wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
    lock.unlock();
    // After the join the worker can no longer write outcome, so it is read below without the lock.
    worker.join();
    EXPECT_EQ(outcome, "Decryption cancelled by operator");
}
