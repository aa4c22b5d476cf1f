/*
 * Gives each test a private home with a work folder, points the helper setting at the built tool,
 * and skips the test where the file system refuses the immutable bit. Paths registered for cleanup
 * lose the bit when the cleanup object goes, which must happen before the home is dropped, because
 * an immutable file cannot be unlinked. The bit is read from the file system itself, so tests
 * check the real effect and not what a tool reports.
 */
#pragma once
// Shared set-up of the protection tests: a private home (so the application directory is a
// fresh temporary one), the built protect tool, and helpers that read the real immutable bit.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "store/secure_db.h"
#include "support/temp_dir.h"

namespace marvolane::testing {

inline const std::filesystem::path kBuiltProtectTool = MARVOLANE_BINARY_DIR "/bin/marvolane-protect";

// The immutable bit as the file system holds it (false when it cannot be read).
inline bool has_immutable_bit(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return ok && (flags & FS_IMMUTABLE_FL);
}

inline void chattr(const std::filesystem::path& p, bool on) {
    // The exit status is not looked at, so callers that care read the bit back. The absolute path
    // keeps this working in tests that change PATH.
    run_process({"/usr/bin/chattr", on ? "+i" : "-i", "--", p.string()});
}

// Clears the attribute of the given paths at the end of a test, whatever happened.
class ImmutableCleanup {
public:
    void add(const std::filesystem::path& p) { paths_.push_back(p); }
    ~ImmutableCleanup() {
        // A path registered twice is harmless, because the second visit finds the bit already
        // clear.
        for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
            if (has_immutable_bit(*it)) chattr(*it, false);
    }

private:
    std::vector<std::filesystem::path> paths_;
};

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& p) {
    std::vector<nlohmann::json> out;
    std::ifstream in(p);
    std::string line;
    // A missing file gives an empty list, while a malformed line throws and fails the test.
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

class ProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store_caches_for_tests();
        home_ = std::make_unique<IsolatedHome>();
        helper_ = std::make_unique<ScopedEnv>("MARVOLANE_PROTECT_HELPER", kBuiltProtectTool.string());
        work_ = home_->home() / "work";
        std::filesystem::create_directories(work_);
        // Skipping here leaves out the test body, but TearDown still runs.
        if (!immutable_works()) GTEST_SKIP() << "this file system refuses chattr +i";
    }
    void TearDown() override {
        cleanup_.reset();
        helper_.reset();
        home_.reset();
        reset_store_caches_for_tests();
    }

    bool immutable_works() {
        auto probe = work_ / ".probe";
        write_file(probe, "x");
        chattr(probe, true);
        bool ok = has_immutable_bit(probe);
        // The bit must go before the remove, which would otherwise throw.
        chattr(probe, false);
        std::filesystem::remove(probe);
        return ok;
    }

    std::filesystem::path log_path() const { return home_->app_dir() / "logs" / "signed-delete.jsonl"; }
    std::vector<nlohmann::json> events() const {
        return std::filesystem::exists(log_path()) ? read_json_lines(log_path()) : std::vector<nlohmann::json>{};
    }
    std::filesystem::path make_file(const std::string& name, const std::string& content) {
        auto p = work_ / name;
        write_file(p, content);
        cleanup().add(p);
        return p;
    }
    ImmutableCleanup& cleanup() {
        if (!cleanup_) cleanup_ = std::make_unique<ImmutableCleanup>();
        return *cleanup_;
    }

    // Members are destroyed in reverse order, so even without TearDown the cleanup runs while the
    // home still exists.
    std::unique_ptr<IsolatedHome> home_;
    std::unique_ptr<ScopedEnv> helper_;
    std::unique_ptr<ImmutableCleanup> cleanup_;
    std::filesystem::path work_;
};

}  // namespace marvolane::testing
