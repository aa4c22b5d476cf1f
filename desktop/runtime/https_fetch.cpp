/*
 * Runs a size-limited GET through the shared HTTPS client and turns the outcome into a body or an
 * exception. The in-memory and to-descriptor entry points share one helper, which picks the kind
 * of timeout by whether a descriptor was given and connects progress and stop requests only when a
 * context was passed. Failures are tested from the specific causes to the general one, and the
 * HTTP status is looked at last.
 */
#include "runtime/https_fetch.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "net/https_client.h"

namespace marvolane {
namespace {

// One request through the shared client (its trust store, TLS floor, proxies and redirect rules),
// https only, with its failure turned into the runtime's errors.
std::string fetch(const std::string& url, int out_fd, long timeout_ms, std::int64_t max_bytes,
                  const std::string& too_large_message, const OperationContext* ctx = nullptr) {
    HttpRequest request;
    request.url = url;
    request.https_only = true;
    request.carries_secret = false;
    // A negative limit becomes 0 here; cast straight to the unsigned type, -1 would turn into the
    // largest possible size.
    request.max_reply_bytes = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0));
    request.body_fd = out_fd;
    if (out_fd >= 0) {
        request.stall_timeout = std::chrono::milliseconds(timeout_ms);
    } else {
        request.timeout = std::chrono::milliseconds(timeout_ms);
    }
    if (ctx) {
        const auto started_at = ProgressClock::now();
        request.on_progress = [ctx, started_at](std::int64_t received, std::int64_t total) {
            if (ctx->stop_requested()) return false;
            ctx->report(received, total, started_at, "Downloading");
            return true;
        };
    }
    HttpResponse response = https_request(request);
    // A stop is handled before the other outcomes so that it surfaces as a stopped operation, not
    // as the generic failure further down.
    if (response.stopped && ctx) ctx->check_stop("Download");
    if (response.too_large) throw ReplyTooLargeError(too_large_message);
    if (response.write_errno != 0) {
        throw OsError(fmt::format("Could not write the download: {}", std::strerror(response.write_errno)));
    }
    if (!response.completed) {
        if (response.cut_short) {
            throw Error("HTTPS request failed: the connection closed before the whole reply arrived");
        }
        throw Error(fmt::format("HTTPS request failed: {}", response.error));
    }
    if (!response.ok_status()) throw Error(fmt::format("HTTPS request failed with status {}", response.status));
    // A member of a local is not moved implicitly; without the move the whole body would be
    // copied.
    return std::move(response.body);
}

}  // namespace

std::string https_get(const std::string& url, long timeout_ms, std::int64_t max_bytes,
                      const std::string& too_large_message) {
    return fetch(url, -1, timeout_ms, max_bytes, too_large_message);
}

void https_download(const OperationContext& ctx, const std::string& url, int out_fd, long timeout_ms,
                    std::int64_t max_bytes, const std::string& too_large_message) {
    fetch(url, out_fd, timeout_ms, max_bytes, too_large_message, &ctx);
}

}  // namespace marvolane
