#include "runtime/https_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace marvolane {
namespace {

constexpr long kConnectTimeoutMs = 8000;
constexpr long kMaxRedirects = 5;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Where the body goes: a string or a file descriptor, with the running total checked against
// the limit before anything is stored.
struct Sink {
    std::string* text = nullptr;
    int fd = -1;
    std::int64_t max_bytes = 0;
    std::int64_t received = 0;
    bool too_large = false;
    int write_errno = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    sink->received += static_cast<std::int64_t>(n);
    if (sink->received > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    if (sink->text) {
        sink->text->append(data, n);
        return n;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->write_errno = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

// `timeout_ms` bounds the whole request, or, when `stall_only` is set, each stretch without a
// received byte (a large package on a slow line still arrives; a stalled one is given up).
void perform(const std::string& url, Sink& sink, long timeout_ms, bool stall_only,
             const std::string& too_large_message) {
    global_init_once();
    CurlPtr curl(curl_easy_init());
    if (!curl) throw Error("HTTPS request failed: could not start the HTTPS client");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
    // The system stores "ROOT" and "CA" are trust anchors too.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (const char* bundle = std::getenv(kRuntimeCaBundleEnv); bundle && *bundle) {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectTimeoutMs, timeout_ms));
    if (stall_only) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    } else {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    }
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // A declared length over the limit is refused before any byte is taken.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Marvolane-Desktop");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return;
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw ReplyTooLargeError(too_large_message);
    if (sink.write_errno != 0) {
        throw OsError(fmt::format("Could not write the download: {}", std::strerror(sink.write_errno)));
    }
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        throw Error(fmt::format("HTTPS request failed with status {}", status));
    }
    if (rc == CURLE_PARTIAL_FILE) {
        throw Error("HTTPS request failed: the connection closed before the whole reply arrived");
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw Error(fmt::format("HTTPS request failed: {}", detail));
}

}  // namespace

std::string https_get(const std::string& url, long timeout_ms, std::int64_t max_bytes,
                      const std::string& too_large_message) {
    std::string body;
    Sink sink;
    sink.text = &body;
    sink.max_bytes = max_bytes;
    perform(url, sink, timeout_ms, false, too_large_message);
    return body;
}

void https_download(const std::string& url, int out_fd, long timeout_ms, std::int64_t max_bytes,
                    const std::string& too_large_message) {
    Sink sink;
    sink.fd = out_fd;
    sink.max_bytes = max_bytes;
    perform(url, sink, timeout_ms, true, too_large_message);
}

}  // namespace marvolane
