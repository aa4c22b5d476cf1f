/*
 * An exclusive operating-system lock on a small file is held for as long as the InstanceLock
 * object lives, tied to its open descriptor.
 */
#include "flows/single_instance.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace marvolane {

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / "window.lock";
#ifndef _WIN32
    // O_CLOEXEC keeps started programs from inheriting the descriptor, which would hold the lock
    // after this process ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    // The lock counts, not the file's existence, so a file left by a crash does not block the next
    // start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
#else
    const int fd = ::_wopen(file.c_str(), _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    OVERLAPPED overlapped{};
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
        ::_close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
#endif
}

InstanceLock::~InstanceLock() {
#ifndef _WIN32
    // Closing releases the lock; the file itself stays.
    if (fd_ >= 0) ::close(fd_);
#else
    if (fd_ >= 0) ::_close(fd_);
#endif
}

}  // namespace marvolane
