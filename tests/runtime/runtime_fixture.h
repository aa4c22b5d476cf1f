#pragma once
// Every runtime test runs in a private home, with the store's cached paths and the process's
// log writer forgotten before and after, so each test sees its own application directory.
#include <gtest/gtest.h>

#include "runtime/app_runtime.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        reset_structured_logging_for_tests();
    }
    void TearDown() override {
        reset_structured_logging_for_tests();
        reset_store_caches_for_tests();
    }
    std::filesystem::path app_dir() const { return home_.app_dir(); }
    std::filesystem::path log_file() const { return home_.app_dir() / "logs" / "marvolane.jsonl"; }

    IsolatedHome home_;
};

}  // namespace marvolane::testing
