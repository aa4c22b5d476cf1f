/*
 * Checks the process runner and the secret store, which works through the secret-tool program. The
 * process tests start real commands and look at output, exit code, timeout and program lookup. The
 * secret store tests point PATH at a folder of their own, so the store either finds no secret-tool
 * at all or finds a fake that keeps its items as files the test can read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/process.h"
#include "store/secret_store.h"
#include "support/fake_secret_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marvolane;
using marvolane::testing::read_file;
using marvolane::testing::ScopedEnv;
using marvolane::testing::TempDir;
using marvolane::testing::write_file;

namespace {

void make_executable(const fs::path& p, const std::string& body) {
    write_file(p, body);
    ::chmod(p.c_str(), 0755);
}

TEST(Process, CapturesOutputFeedsInputAndReportsExitCodes) {
    auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = std::string("in put")});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "in put");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());

    // Arguments are passed as they are: no shell sees them.
    auto echo = run_process({"echo", "$HOME; rm -rf /", "*"});
    EXPECT_TRUE(echo.ok());
    EXPECT_EQ(echo.out, "$HOME; rm -rf / *\n");
}

TEST(Process, TimeOutKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    // The child would sleep 5 seconds and is given 200 ms; the 3 second limit leaves room for a
    // slow machine and still proves that the call did not wait for the child to end.
    auto r = run_process({"sleep", "5"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Process, MissingProgramIsNotStarted) {
    auto r = run_process({"marvolane-no-such-program-xyz"});
    EXPECT_FALSE(r.started);
}

TEST(Process, OnlyAbsoluteSearchPathEntriesAreUsed) {
    TempDir t;
    make_executable(t / "planted-tool", "#!/bin/sh\necho planted\n");
    fs::path old = fs::current_path();
    fs::current_path(t.path());
    {
        // The current folder holds planted-tool, so an empty entry or a dot would find it if they
        // were searched. Only the two system folders may count.
        ScopedEnv path("PATH", ":.:relative:/usr/bin:/bin");
        EXPECT_FALSE(find_program("planted-tool"));
        EXPECT_FALSE(run_process({"planted-tool"}).started);
    }
    {
        ScopedEnv path("PATH", t.path().string() + ":/usr/bin");
        ASSERT_TRUE(find_program("planted-tool"));
        EXPECT_EQ(*find_program("planted-tool"), t / "planted-tool");
    }
    fs::current_path(old);
}

class SecretStoreTest : public ::testing::Test {
protected:
    TempDir bin;
    TempDir state;
};

TEST_F(SecretStoreTest, WithoutSecretToolEverythingFailsQuickly) {
    ScopedEnv path("PATH", bin.path().string());  // an absolute folder without secret-tool
    EXPECT_EQ(secret_store_status(), "unavailable");
    EXPECT_FALSE(store_secret("slot", Bytes(32, 7)));
    EXPECT_FALSE(load_secret("slot"));
    // Clearing succeeds when there is nothing to clear, even for a blank slot name, while storing
    // and loading fail.
    EXPECT_TRUE(clear_secret("slot"));
    EXPECT_TRUE(clear_secret("   "));
}

TEST_F(SecretStoreTest, RoundTripThroughSecretToolAndClearRemovesTheItem) {
    marvolane::testing::install_fake_secret_tool(bin.path(), state.path());
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(secret_store_status(), "secret-service");

    Bytes key(32);
    // The largest product is 31 * 7 = 217, so no value wraps and the 32 bytes all differ, which
    // would expose reordering or loss in the base64 step.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_FALSE(load_secret("__marvolane_local_db_key__"));
    ASSERT_TRUE(store_secret("__marvolane_local_db_key__", key));
    EXPECT_EQ(read_file(state / "item-__marvolane_local_db_key__"), base64_encode(key));  // no trailing newline
    EXPECT_EQ(load_secret("__marvolane_local_db_key__"), key);

    Bytes other(32, 0xaa);
    ASSERT_TRUE(store_secret("__marvolane_local_db_key__", other));
    EXPECT_EQ(load_secret("__marvolane_local_db_key__"), other);

    EXPECT_TRUE(clear_secret("__marvolane_local_db_key__"));
    EXPECT_FALSE(load_secret("__marvolane_local_db_key__"));
    EXPECT_NE(read_file(state / "calls").find("clear service Marrvolane account __marvolane_local_db_key__"), std::string::npos);

    // Undecodable stored text loads as nothing.
    write_file(state / "item-bad", "not base64!");
    EXPECT_FALSE(load_secret("bad"));
}

}  // namespace
