#pragma once
// Shared set-up of the engine tests: a private home with its own store, small key-derivation
// settings and no failure delay (so every test stays fast), 1 MiB chunks, no RAM-disk folder and a
// signed-in owner with an account key.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        init_database();
        set_config("policy_min_argon2_memory_mb", "16");
        set_config("performance_chunk_size_mb", "1");
        session.user_id = 1;
        session.username = "owner";
        session.account_key = SecretBytes(random_bytes(32));
        std::filesystem::create_directories(work());
    }
    void TearDown() override { reset_store_caches_for_tests(); }

    std::filesystem::path work() const { return home.home() / "work"; }

    IsolatedHome home;
    ScopedEnv profile{"SECURE_KDF_PROFILE", "MULTI_V1"};
    ScopedEnv argon_memory{"SECURE_ARGON2_MEMORY_MB", "16"};
    ScopedEnv argon_iterations{"SECURE_ARGON2_ITERATIONS", "1"};
    ScopedEnv argon_lanes{"SECURE_ARGON2_LANES", "2"};
    ScopedEnv scrypt_n{"SECURE_SCRYPT_N", "1024"};
    ScopedEnv pbkdf2{"SECURE_PBKDF2_ITERATIONS", "1000"};
    ScopedEnv fail_delay{"SECURE_FAIL_DELAY", "0"};
    ScopedEnv ramdisk{"SECURE_RAMDISK_DIR", std::nullopt};
    UserSession session;
};

}  // namespace marvolane::testing
