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
                  const std::string& too_large_message, const DownloadObserver* observer = nullptr) {
    HttpRequest request;
    request.url = url;
    request.https_only = true;
    request.carries_secret = false;
    request.max_reply_bytes = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0));
    request.body_fd = out_fd;
    if (out_fd >= 0) {
        request.stall_timeout = std::chrono::milliseconds(timeout_ms);
    } else {
        request.timeout = std::chrono::milliseconds(timeout_ms);
    }
    if (observer && (observer->progress || observer->stop_requested)) {
        request.on_progress = [observer](std::int64_t received, std::int64_t total) {
            if (observer->stop_requested && observer->stop_requested()) return false;
            if (observer->progress) observer->progress(received, total);
            return true;
        };
    }
    HttpResponse response = https_request(request);
    if (response.stopped) throw DownloadStoppedError();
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
    return std::move(response.body);
}

}  // namespace

std::string https_get(const std::string& url, long timeout_ms, std::int64_t max_bytes,
                      const std::string& too_large_message) {
    return fetch(url, -1, timeout_ms, max_bytes, too_large_message);
}

void https_download(const std::string& url, int out_fd, long timeout_ms, std::int64_t max_bytes,
                    const std::string& too_large_message, const DownloadObserver& observer) {
    fetch(url, out_fd, timeout_ms, max_bytes, too_large_message, &observer);
}

}  // namespace marvolane
