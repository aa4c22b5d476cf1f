/*
 * Builds a device name from the host, system and architecture reported by Windows or by POSIX
 * calls. Each helper answers an empty string when its query fails, and callers decide what that
 * means.
 */
#include "flows/device.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace marvolane {

namespace {

std::string host_name() {
#ifdef _WIN32
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer size and comes back as the length without the terminator.
    DWORD n = sizeof buf;
    if (GetComputerNameA(buf, &n)) return std::string(buf, n);
    return {};
#else
    char buf[256] = {};
    // A truncated name may lack its terminator; the last byte, left out here, stays zero.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
#endif
}

std::string system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.sysname;
#endif
}

std::string machine_name() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        default: return {};
    }
#else
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
#endif
}

}  // namespace

// A failed part stays empty but keeps its separator, as in "|Linux|x86_64".
std::string device_fingerprint() { return host_name() + "|" + system_name() + "|" + machine_name(); }

std::string device_label() {
    std::string host = host_name();
    return host.empty() ? std::string("desktop") : host;
}

}  // namespace marvolane
