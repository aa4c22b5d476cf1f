#pragma once
// A private home with a fresh store, quick key derivation and, for tests that need them, the
// mail relay and administration console played locally.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flows/keyed_error.h"
#include "store/accounts.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "support/owner_services.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

inline constexpr const char* kOwnerEmail = "owner@example.org";
inline constexpr const char* kOwnerPassword = "Owner-Pass-1!";

// The sentence `fn` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The key of the KeyedError `fn` throws, "unkeyed: " + the sentence of another error, or "" when
// it returns.
inline std::string key_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KeyedError& e) {
        return e.key();
    } catch (const std::exception& e) {
        return std::string("unkeyed: ") + e.what();
    }
    return "";
}

class FlowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        init_database();
        set_config("policy_min_argon2_memory_mb", "16");
        set_config("performance_chunk_size_mb", "1");
    }
    void TearDown() override { reset_store_caches_for_tests(); }

    // The newest `n` audit rows, oldest first, as "user|action|status|details".
    static std::vector<std::string> audit_tail(int n) {
        std::vector<std::string> out;
        for (const auto& r : list_audit_logs(n))
            out.insert(out.begin(), r.username + "|" + r.action + "|" + r.status + "|" + r.details);
        return out;
    }

    IsolatedHome home_;
    FastKdfEnv kdf_;
    // Open copies go to a private folder, never to a secure root another process may share.
    ScopedEnv ram_{"SECURE_RAMDISK_DIR", (home_.home() / "ramdisk").string()};
};

// A signed-in owner with a container folder and its vault folder.
class SignedInVaultTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
        session_ = authenticate_user("admin", kOwnerPassword);
        container_ = home_.home() / "container";
        vault_ = container_ / "payload";
        std::filesystem::create_directories(vault_);
    }

    UserSession session_;
    std::filesystem::path container_, vault_;
};

}  // namespace marvolane::testing
