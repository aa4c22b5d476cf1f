// One vault window per application directory.
#include "flows/single_instance.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;

TEST(InstanceLock, SecondWindowIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    // The lock lasts as long as the returned object, so this one is kept in a variable. The
    // unnamed results below give theirs up when their statement ends.
    auto first = InstanceLock::try_acquire(dir / "app");
    ASSERT_TRUE(first);
    EXPECT_FALSE(InstanceLock::try_acquire(dir / "app"));
    EXPECT_TRUE(InstanceLock::try_acquire(dir / "other"));  // another application directory
    first.reset();
    EXPECT_TRUE(InstanceLock::try_acquire(dir / "app"));
}
