// Unlocking folder entries from several threads at once.
#include "flows/unlocked_directory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "protection/protection.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;
namespace fs = std::filesystem;

// Checks that scopes opened on different threads share one count for a folder, and that the relock
// mode decides what happens when the last scope ends. In the first test a worker and the main
// thread hold the same two folders. The worker waits on the condition variable until the main
// thread's scope has come and gone, so its own scope is the last to end.
TEST(UnlockedDirectory, LastScopeOnAnyThreadLocks) {
    TempDir dir;
    const fs::path container = dir / "container";
    const fs::path vault = container / "payload";
    fs::create_directories(vault);
    lock_directory_entry(vault);
    lock_directory_entry(container);

    std::mutex m;
    std::condition_variable cv;
    bool worker_inside = false, ui_left = false;
    std::thread worker([&] {
        UnlockedDirectory scope({container, vault});
        {
            std::unique_lock lock(m);
            worker_inside = true;
            cv.notify_all();
            // Waiting releases the mutex, so the main thread can set ui_left; the predicate also
            // covers a notification sent before the wait begins.
            cv.wait(lock, [&] { return ui_left; });
        }
        // The other thread's scope ended: the folders must still be open for this one.
        EXPECT_FALSE(is_directory_locked(vault));
        EXPECT_FALSE(is_directory_locked(container));
        EXPECT_EQ(unlocked_directory_depth(vault), 1);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return worker_inside; });
    }
    {
        UnlockedDirectory ui({container, vault});
        // Two scopes are alive here, the worker's and this one; the worker then sees 1, and 0
        // remains after the join.
        EXPECT_EQ(unlocked_directory_depth(container), 2);
    }
    {
        std::lock_guard lock(m);
        ui_left = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_TRUE(is_directory_locked(vault));
    EXPECT_TRUE(is_directory_locked(container));
    EXPECT_EQ(unlocked_directory_depth(vault), 0);
}

TEST(UnlockedDirectory, RestoresTheStateItFoundWhenAsked) {
    TempDir dir;
    const fs::path open = dir / "open";
    const fs::path locked = dir / "locked";
    fs::create_directories(open);
    fs::create_directories(locked);
    lock_directory_entry(locked);
    {
        // The empty path must not disturb its neighbours.
        UnlockedDirectory scope({open, fs::path(), locked}, UnlockedDirectory::Relock::if_was_locked);
        EXPECT_FALSE(is_directory_locked(locked));
    }
    EXPECT_FALSE(is_directory_locked(open));
    EXPECT_TRUE(is_directory_locked(locked));
    {
        UnlockedDirectory scope({open});
    }
    EXPECT_TRUE(is_directory_locked(open));  // the default relocks
}
