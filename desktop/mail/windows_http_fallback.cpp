/*
 * Supplies windows_http_fallback: Windows builds include the implementation from a separate file,
 * while other platforms get a version that only throws.
 */
#include "mail/https_client.h"

#ifdef _WIN32
#include "mail/windows_http_fallback_win.inc"
#else

namespace marvolane {

nlohmann::json windows_http_fallback(const std::string&, const std::string&, const std::optional<nlohmann::json>&,
                                     std::chrono::milliseconds, const HeaderList&) {
    throw Error("Windows HTTP fallback is only available on Windows");
}

}  // namespace marvolane
#endif
