#pragma once
// The HTTPS client shared by mail delivery, the console client and the update checks and download
// (the network module: it links libcurl so that nothing else has to).
//
// Certificate and host-name verification are always on, TLS 1.2 is the lowest version offered,
// proxies come from the standard environment variables (https_proxy, all_proxy, no_proxy; read by
// libcurl itself), every request has a total time-out and redirects are limited.
//
// Addresses: "https" to any host; plain "http" only to localhost, 127.0.0.1 or ::1. Anything
// else is refused before a connection is made, also as the target of a redirect.
//
// Requests that carry a secret (a password, a bearer token, an API key or a verification code)
// follow a redirect only to the same scheme, host and port; a redirect elsewhere ends the
// request as a failure, so the secret never reaches another server or plain HTTP.
//
// Trust anchors: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR replace the system's root file
// and folder, as for other OpenSSL programs). MARVOLANE_CA_BUNDLE may name a PEM file whose
// certificates are trusted in addition (private deployments and the local test services). None of
// these turns verification off. On Windows the system stores "ROOT" and "CA" are trusted as well.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace marvolane {

inline constexpr std::string_view kUserAgent = "Marvolane/1.0";
inline constexpr std::string_view kCaBundleEnv = "MARVOLANE_CA_BUNDLE";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    std::string method = "GET";          // GET, POST, OPTIONS, ...
    std::string body;                    // sent when non-empty (or for POST)
    HeaderList headers;                  // sent as given; no "Accept" here means none is sent
    std::optional<std::chrono::milliseconds> timeout;  // total, all redirects included; default below
    bool carries_secret = true;          // same-origin redirects only
    int max_redirects = 5;
    std::size_t max_reply_bytes = 1024 * 1024;  // a longer reply (declared or streamed) is refused
    bool https_only = false;             // plain http refused even on loopback
    // When >= 0, a 2xx reply body is written to this descriptor as it arrives instead of being
    // kept in `body` (bodies of other replies are dropped).
    int body_fd = -1;
    // When set, the transfer is given up only after this long without a received byte (a large
    // download on a slow line still arrives); `timeout` is then not applied.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // Called as bytes arrive (received, declared total or 0); answering false ends the transfer
    // (the response then has `stopped` set).
    std::function<bool(std::int64_t received, std::int64_t total)> on_progress;
};

struct HttpResponse {
    bool completed = false;        // a final HTTP status arrived
    long status = 0;
    std::string body;
    std::string error;             // readable English text when !completed
    bool certificate_failure = false;
    bool too_large = false;        // the reply exceeded max_reply_bytes
    bool cut_short = false;        // the connection closed before the whole reply arrived
    int write_errno = 0;           // writing to body_fd failed with this error
    bool stopped = false;          // on_progress asked to end the transfer
    bool ok_status() const { return completed && status >= 200 && status <= 299; }
};

// Sends one request; never throws for network, TLS or HTTP problems.
HttpResponse https_request(const HttpRequest& request);

// The address rule above. On refusal `why` (when given) gets a readable sentence.
bool is_allowed_service_url(const std::string& url, std::string* why = nullptr);

// The request time-out of the mail and console requests: 20 seconds.
std::chrono::milliseconds default_request_timeout();
// Tests shorten the time-out this way (zero restores the default).
void set_request_timeout_for_tests(std::chrono::milliseconds timeout);

// Errors of request_json. Their texts never contain request bodies or headers.
class HttpStatusError : public Error {
public:
    HttpStatusError(long status, std::string body);
    long status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    long status_;
    std::string body_;
};

class RequestError : public Error {
public:
    RequestError(const std::string& message, bool certificate_failure)
        : Error(message), certificate_failure_(certificate_failure) {}
    bool certificate_failure() const { return certificate_failure_; }

private:
    bool certificate_failure_;
};

// JSON request: headers Accept "application/json" and User-Agent "Marvolane/1.0"; with a payload
// its JSON text is the body with Content-Type "application/json"; extra headers with a non-empty
// value are added (replacing a default of the same name). The reply is parsed as JSON (an empty
// body counts as an empty object). Throws HttpStatusError for a final status outside 200..299,
// RequestError for connection and TLS failures (after the Windows fallback, where it applies) and
// Error for a reply that is not JSON.
nlohmann::json request_json(const std::string& url, const std::string& method = "GET",
                            const std::optional<nlohmann::json>& payload = std::nullopt,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                            const HeaderList& extra_headers = {}, bool carries_secret = true);

// True when the failure text names a certificate problem.
bool is_certificate_failure_text(const std::string& text);

// Windows only: the request through PowerShell, used after a certificate failure. Elsewhere it
// throws Error("Windows HTTP fallback is only available on Windows").
nlohmann::json windows_http_fallback(const std::string& url, const std::string& method,
                                     const std::optional<nlohmann::json>& payload,
                                     std::chrono::milliseconds timeout, const HeaderList& extra_headers);

}  // namespace marvolane
