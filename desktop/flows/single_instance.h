#pragma once
// One vault window per application directory: a second one would purge the first one's open
// copies when it closes and race it for the vault folders.
#include <filesystem>
#include <memory>

namespace marvolane {

class InstanceLock {
public:
    // Takes the lock file "window.lock" in `folder`; nullptr when another process holds it.
    static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace marvolane
