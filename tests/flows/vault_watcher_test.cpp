// The watcher of the vault folder: a file is reported once, after it stopped changing; new folders
// are watched; links are never followed into the application directory.
#include "flows/vault_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "flows/vault_files.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Reports {
public:
    void add(const fs::path& path) {
        std::lock_guard lock(mutex_);
        paths_.push_back({path, std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
    // Waits until `n` reports arrived or the time is up; gives what arrived.
    std::vector<std::pair<fs::path, std::chrono::steady_clock::time_point>> wait_for(std::size_t n,
                                                                                    std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return paths_.size() >= n; });
        return paths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<fs::path, std::chrono::steady_clock::time_point>> paths_;
};

}  // namespace

TEST(VaultWatcherTest, AFileWrittenInPiecesIsReportedOnceAfterItSettled) {
    IsolatedHome home;
    const fs::path vault = home.home() / "vault";
    fs::create_directories(vault);
    Reports reports;
    VaultWatcherOptions options;
    options.settle = 2000ms;
    options.poll = 100ms;
    VaultWatcher watcher(vault, [&](const fs::path& p) { reports.add(p); }, options);

    // Another process writes the file in pieces over 3 seconds.
    const fs::path file = vault / "incoming.bin";
    std::chrono::steady_clock::time_point last_write;
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 4; ++i) {
            std::fputs("piece of the file\n", out);
            std::fflush(out);
            last_write = std::chrono::steady_clock::now();
            if (i < 3) std::this_thread::sleep_for(1000ms);
        }
        std::fclose(out);
    }
    auto got = reports.wait_for(1, 20s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, resolve_path(file));
    EXPECT_GE(got[0].second - last_write, 1900ms);
    // Never reported twice.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(reports.wait_for(2, 0s).size(), 1u);
}

TEST(VaultWatcherTest, NewFoldersAreWatchedAndLinksAreNeverFollowed) {
    IsolatedHome home;
    const fs::path vault = home.home() / "vault";
    const fs::path app = home.app_dir();
    fs::create_directories(vault);
    fs::create_directories(app);
    // A link in the vault pointing at the application directory.
    fs::create_directory_symlink(app, vault / "app-link");
    Reports reports;
    VaultWatcherOptions options;
    options.settle = 300ms;
    options.poll = 50ms;
    options.app_dir = resolve_path(app);
    VaultWatcher watcher(vault, [&](const fs::path& p) { reports.add(p); }, options);
    EXPECT_EQ(watcher.watched_folders(), 1u);

    write_file(app / "inside-app.txt", "not ours");
    fs::create_directories(vault / "new" / "deeper");
    write_file(vault / "new" / "deeper" / "a.txt", "a");
    auto got = reports.wait_for(1, 20s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, resolve_path(vault / "new" / "deeper" / "a.txt"));
    EXPECT_EQ(watcher.watched_folders(), 3u);

    // A file created after its folder is watched is seen too; the link and the app stay silent.
    write_file(vault / "new" / "b.txt", "b");
    got = reports.wait_for(2, 20s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, resolve_path(vault / "new" / "b.txt"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(reports.wait_for(3, 0s).size(), 2u);
    watcher.stop();
}
