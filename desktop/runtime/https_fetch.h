#pragma once
// HTTPS reads of the runtime services (update manifests, signatures and packages), made through
// the shared client of net/https_client.h: the same trust store (MARVOLANE_CA_BUNDLE adds CA
// certificates to the system's), TLS 1.2 floor, proxies and redirect limit, and https only,
// redirects included. Every read is bounded: a reply larger than the caller's limit is refused
// while it arrives.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/operation.h"
#include "store/errors.h"

namespace marvolane {

inline constexpr const char* kRuntimeCaBundleEnv = "MARVOLANE_CA_BUNDLE";

// The reply exceeded the caller's size limit; nothing of it is kept.
class ReplyTooLargeError : public Error {
public:
    using Error::Error;
};

// GET `url` and return the body. Throws ReplyTooLargeError (with `too_large_message`) when the
// body exceeds `max_bytes`, Error for any network, TLS or HTTP failure.
std::string https_get(const std::string& url, long timeout_ms, std::int64_t max_bytes,
                      const std::string& too_large_message);

// GET `url` into the already created, empty file `out` in pieces. `timeout_ms` is the longest
// wait without receiving a byte (packages may be large; only a stalled transfer is given up).
// The context gets the bytes received against the declared size ("Downloading"; nothing while the
// server declares none); its stop request ends the transfer with OperationStopped. Throws like
// https_get; the caller removes the file on failure.
void https_download(const OperationContext& ctx, const std::string& url, int out_fd, long timeout_ms,
                    std::int64_t max_bytes, const std::string& too_large_message);

}  // namespace marvolane
