// The queued security notifier: notices leave the calling thread at once and go out from the
// notifier's own worker; a full queue drops with a log line.
#include "mail/security_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/decryption.h"
#include "engine/streaming.h"
#include "net/https_client.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marvolane;
using namespace marvolane::testing;
using namespace std::chrono_literals;

namespace {

// Holds every caller of wait() until open() is called.
class Gate {
public:
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

// A wrong password with a relay that does not answer: the decrypt call returns with its error at
// once, and the notice reaches the relay from the notifier's worker.
TEST(MailSecurityNotifier, WrongPasswordReturnsAtOnceWhileTheRelayHangs) {
    IsolatedHome home;
    reset_store_caches_for_tests();
    Gate relay_answers;
    HttpsFake relay;
    relay.server().Post("/mail/send-security", [&](const httplib::Request&, httplib::Response& res) {
        relay_answers.wait();
        res.set_content(R"({"ok":true,"message":"sent"})", "application/json");
    });
    relay.start();
    ScopedEnv ca(std::string(kCaBundleEnv), relay.ca_file().string());
    ScopedEnv api("API_BASE_URL", relay.base_url());
    ScopedEnv resend("RESEND_API_KEY", std::nullopt);
    ScopedEnv profile("SECURE_KDF_PROFILE", "MULTI_V1");
    ScopedEnv mem("SECURE_ARGON2_MEMORY_MB", "16");
    ScopedEnv iter("SECURE_ARGON2_ITERATIONS", "1");
    ScopedEnv sn("SECURE_SCRYPT_N", "1024");
    ScopedEnv sp("SECURE_PBKDF2_ITERATIONS", "1000");
    ScopedEnv delay("SECURE_FAIL_DELAY", "0");
    init_database();
    set_config("policy_min_argon2_memory_mb", "16");
    set_owner_email("owner@example.org");
    UserSession session{1, "owner", SecretBytes(random_bytes(32))};
    const fs::path file = home.home() / "report.pdf";
    write_file(file, "quarterly figures");
    ASSERT_TRUE(encrypt_file({}, file, "Right-Pass-123", session));

    {
        MailSecurityNotifier notifier;
        // Whatever happens below, the relay answers before the notifier is waited for.
        struct OpenOnExit {
            Gate& gate;
            ~OpenOnExit() { gate.open(); }
        } open_on_exit{relay_answers};
        OperationContext ctx;
        ctx.notifier = &notifier;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(decrypt_stream_to_path(ctx, file, "Wrong-Pass-123", home.home() / "out.pdf", session.account_key),
                     WrongPasswordError);
        // The relay's time-out is 20 seconds; a call that waited for it would take that long.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // The notice reaches the relay while the relay still holds its answer.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (relay.request_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(relay.request_count(), 1u);
        relay_answers.open();
        EXPECT_TRUE(notifier.flush(30s));
    }
    ASSERT_EQ(relay.request_count(), 1u);
    auto body = nlohmann::json::parse(relay.requests()[0].body);
    EXPECT_EQ(body["to_email"], "owner@example.org");
    EXPECT_EQ(body["subject"], "Marvolane alert");
    EXPECT_EQ(body["body"], "Invalid file password attempt detected for report.pdf.");
    reset_store_caches_for_tests();
}

TEST(MailSecurityNotifier, FullQueueDropsWithALogLine) {
    Gate sender_entered, sender_may_go;
    std::mutex m;
    std::vector<std::string> sent, logged;
    {
        MailSecurityNotifier notifier(
            1,
            [&](const std::string& line) {
                std::lock_guard lock(m);
                logged.push_back(line);
            },
            [&](const std::string& subject, const std::string& body) {
                sender_entered.open();
                sender_may_go.wait();
                std::lock_guard lock(m);
                sent.push_back(subject + ": " + body);
            });
        notifier.notify("s", "first");
        sender_entered.wait();            // the worker holds "first"; the queue is empty again
        notifier.notify("s", "second");   // fills the queue of one
        notifier.notify("t", "third");    // finds it full
        EXPECT_EQ(notifier.dropped(), 1u);
        sender_may_go.open();
        EXPECT_TRUE(notifier.flush(10s));
    }
    EXPECT_EQ(logged, std::vector<std::string>{"Security notice dropped (queue full): t"});
    EXPECT_EQ(sent, (std::vector<std::string>{"s: first", "s: second"}));
}

TEST(MailSecurityNotifier, NoticesStillQueuedGoOutBeforeItEnds) {
    std::mutex m;
    std::vector<std::string> sent;
    {
        MailSecurityNotifier notifier(8, {}, [&](const std::string&, const std::string& body) {
            std::this_thread::sleep_for(20ms);
            std::lock_guard lock(m);
            sent.push_back(body);
        });
        for (const char* b : {"one", "two", "three"}) notifier.notify("s", b);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"one", "two", "three"}));
}
