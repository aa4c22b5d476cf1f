#include "net/https_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/openssl.h"
#include "base/text.h"

namespace marvolane {

namespace {

std::atomic<long long> g_test_timeout_ms{0};

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct SlistFree { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };
struct UrlFree { void operator()(CURLU* u) const { curl_url_cleanup(u); } };
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::string lower(std::string_view s) { return text::ascii_lower(s); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> parse_origin(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK || !v) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty()) return std::nullopt;
    return Origin{lower(*scheme), lower(*host), port.value_or("")};
}

const char* const kAddressRule =
    "Only https:// service addresses are allowed (plain http:// only for localhost, 127.0.0.1 or ::1).";

// Where a reply body goes: the string, or for a 2xx reply the descriptor when one is given; the
// running total is checked against the limit before anything is kept.
struct Sink {
    std::string* body;
    std::size_t limit;
    int fd = -1;
    CURL* handle = nullptr;
    std::size_t received = 0;
    bool too_large = false;
    int write_errno = 0;
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (sink->received + len > sink->limit) {
        sink->too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    sink->received += len;
    if (sink->fd < 0) {
        sink->body->append(data, len);
        return len;
    }
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return len;
    // The count is an unsigned int for the Windows call; libcurl hands over small pieces.
    for (size_t done = 0; done < len;) {
        const auto w = ::write(sink->fd, data + done, static_cast<unsigned>(len - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->write_errno = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return len;
}

// The trust store of every request: the system's roots plus the certificates of
// MARVOLANE_CA_BUNDLE. As with other OpenSSL programs, SSL_CERT_FILE and SSL_CERT_DIR, when set,
// replace the system's root file and folder. Parsing the root file costs far more than a request
// to a nearby service, so the parsed roots are kept and rebuilt only when one of the files changes.
using StorePtr = SslPtr<X509_STORE>;

struct TrustCache {
    std::mutex mutex;
    bool defaults_known = false;
    std::string default_file, default_dir;  // libcurl's built-in places (else OpenSSL's)
    std::string roots_key;                  // path + size + mtime of the root file last read
    std::vector<SslPtr<X509>> roots;
    std::string store_key;
    StorePtr store;
};

TrustCache& trust_cache() {
    static TrustCache* cache = new TrustCache();  // never destroyed: requests may run during exit
    return *cache;
}

std::vector<SslPtr<X509>> read_pem_certificates(const std::string& file) {
    std::vector<SslPtr<X509>> out;
    SslPtr<BIO> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
    ERR_clear_error();
    return out;
}

std::string file_key(const std::string& path) {
    if (path.empty()) return "";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const auto mtime = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
    return path + "|" + std::to_string(ec ? 0 : size) + "|" + std::to_string(mtime);
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// A new reference to the store for the current root and extra files (nullptr when it cannot be built).
X509_STORE* trust_store(CURL* probe, const std::string& extra) {
    TrustCache& cache = trust_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.defaults_known) {
        char* cainfo = nullptr;
        char* capath = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath);
        cache.default_file = cainfo && *cainfo ? cainfo : X509_get_default_cert_file();
        cache.default_dir = capath && *capath ? capath : "";
        cache.defaults_known = true;
    }
    std::string root_file = env_text(X509_get_default_cert_file_env());
    if (root_file.empty()) root_file = cache.default_file;
    std::string root_dir = env_text(X509_get_default_cert_dir_env());
    if (root_dir.empty()) root_dir = cache.default_dir;

    const std::string roots_key = file_key(root_file);
    if (roots_key != cache.roots_key || cache.roots_key.empty()) {
        cache.roots = read_pem_certificates(root_file);
        cache.roots_key = roots_key;
    }
    const std::string key = roots_key + "\n" + root_dir + "\n" + file_key(extra);
    if (!cache.store || key != cache.store_key) {
        StorePtr store(X509_STORE_new());
        if (!store) return nullptr;
        for (const auto& cert : cache.roots) X509_STORE_add_cert(store.get(), cert.get());
        // Directories may hold several colon-separated entries, as SSL_CERT_DIR does.
        if (!root_dir.empty()) {
            std::size_t start = 0;
            while (start <= root_dir.size()) {
                const std::size_t end = std::min(root_dir.find(':', start), root_dir.size());
                const std::string one = root_dir.substr(start, end - start);
                if (!one.empty()) X509_STORE_load_path(store.get(), one.c_str());
                start = end + 1;
            }
        }
        if (!extra.empty()) {
            const auto certs = read_pem_certificates(extra);
            for (const auto& cert : certs) X509_STORE_add_cert(store.get(), cert.get());
        }
        ERR_clear_error();
        X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST);
        cache.store = std::move(store);
        cache.store_key = key;
    }
    X509_STORE_up_ref(cache.store.get());
    return cache.store.get();
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

std::string describe_curl_failure(CURLcode code, const char* errbuf, const Sink& sink,
                                  std::chrono::milliseconds timeout) {
    if (sink.too_large)
        return "The service reply is larger than expected (more than " + std::to_string(sink.limit) + " bytes).";
    if (code == CURLE_OPERATION_TIMEDOUT) {
        const auto ms = timeout.count();
        return ms % 1000 == 0 ? "The request timed out after " + std::to_string(ms / 1000) + " seconds."
                              : "The request timed out after " + std::to_string(ms) + " ms.";
    }
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return detail;
}

// Gives a transfer up once no byte has arrived for `limit` (libcurl's own low-speed check
// averages over several seconds, so it would wait noticeably longer than asked).
struct StallWatch {
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point last_byte;
    curl_off_t received = 0;
    bool stalled = false;
    bool watch_stall = true;
    const std::function<bool(std::int64_t, std::int64_t)>* observer = nullptr;
    bool stopped = false;
};

int on_transfer_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* watch = static_cast<StallWatch*>(user);
    if (watch->observer && *watch->observer && !(*watch->observer)(dlnow, dltotal)) {
        watch->stopped = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    if (!watch->watch_stall) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != watch->received) {
        watch->received = dlnow;
        watch->last_byte = now;
        return 0;
    }
    if (now - watch->last_byte < watch->limit) return 0;
    watch->stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::chrono::milliseconds default_request_timeout() {
    const long long t = g_test_timeout_ms.load();
    return t > 0 ? std::chrono::milliseconds(t) : std::chrono::milliseconds(20000);
}

void set_request_timeout_for_tests(std::chrono::milliseconds timeout) { g_test_timeout_ms = timeout.count(); }

bool is_allowed_service_url(const std::string& url, std::string* why) {
    auto origin = parse_origin(url);
    bool ok = false;
    if (origin) {
        if (origin->scheme == "https") ok = true;
        else if (origin->scheme == "http")
            ok = origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "[::1]" ||
                 origin->host == "::1";
    }
    if (!ok && why) *why = origin ? kAddressRule : "The service address is not a valid URL.";
    return ok;
}

bool is_certificate_failure_text(const std::string& text) {
    const std::string t = lower(text);
    return t.find("certificate_verify_failed") != std::string::npos ||
           t.find("unable to get local issuer certificate") != std::string::npos ||
           t.find("ssl certificate problem") != std::string::npos;
}

// ---- One request in stages: check the hop, build its handle, perform it, follow a redirect ----

namespace {

// What a request carries from one hop to the next (a redirect changes the address and, for some
// statuses, the method and body).
struct Transfer {
    const HttpRequest& request;
    bool stall_only = false;              // a stall time-out instead of a total one
    std::chrono::milliseconds timeout{};  // total, or the longest wait for a byte
    std::chrono::steady_clock::time_point deadline;
    std::string extra_ca;
    std::string url;
    std::string method;
    std::string body;
    HeaderList headers;
    std::optional<Origin> first_origin;

    explicit Transfer(const HttpRequest& r)
        : request(r),
          stall_only(r.stall_timeout.has_value()),
          timeout(stall_only ? *r.stall_timeout : r.timeout.value_or(default_request_timeout())),
          deadline(std::chrono::steady_clock::now() + timeout),
          url(r.url),
          method(r.method.empty() ? "GET" : r.method),
          body(r.body),
          headers(r.headers),
          first_origin(parse_origin(r.url)) {
        if (const char* ca = std::getenv(std::string(kCaBundleEnv).c_str()); ca && *ca) extra_ca = ca;
    }
    ~Transfer() {
        secure_wipe(body);
        for (auto& h : headers) secure_wipe(h.second);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
};

// Stage 1: may the next hop go out, and with how much time? A refusal is the request's error.
std::optional<std::string> refuse_hop(const Transfer& t, std::chrono::milliseconds& remaining) {
    std::string why;
    if (!is_allowed_service_url(t.url, &why)) return why;
    if (t.request.https_only && parse_origin(t.url)->scheme != "https") return "Only https:// addresses are allowed.";
    remaining = t.stall_only ? t.timeout
                             : std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline -
                                                                                     std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
        Sink none{nullptr, 0};
        return describe_curl_failure(CURLE_OPERATION_TIMEDOUT, nullptr, none, t.timeout);
    }
    return std::nullopt;
}

// One hop's libcurl handle and everything it points at; it stays where it was built.
struct Hop {
    CurlPtr curl;
    SlistPtr header_list;
    StorePtr store;
    std::string reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    StallWatch stall;

    explicit Hop(const Transfer& t) : curl(curl_easy_init()), sink{&reply, t.request.max_reply_bytes, t.request.body_fd},
                             stall{t.timeout, std::chrono::steady_clock::now()} {
        sink.handle = curl.get();
    }
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;
    ~Hop() { secure_wipe(reply); }
};

SlistPtr build_header_list(const HeaderList& headers) {
    SlistPtr list;
    bool has_accept = false;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;
        list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Accept")) has_accept = true;
        if (!append(name + ": " + value)) break;
    }
    // libcurl would add its own defaults for these; suppress them.
    if (!has_accept) append("Accept:");
    append("Expect:");
    return list;
}

// Stage 2: the handle of one hop: verification on, TLS 1.2 at least, our trust store, no
// redirects followed by libcurl (each is checked here), time limits and the reply's bound.
void configure_hop(Hop& hop, const Transfer& t, std::chrono::milliseconds remaining) {
    CURL* c = hop.curl.get();
    hop.header_list = build_header_list(t.headers);
    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (!t.extra_ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.extra_ca.c_str());
#else
    // libcurl reads nothing itself; the cached store (system roots + extra bundle) is used.
    hop.store.reset(trust_store(c, t.extra_ca));
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, hop.store.get());
#endif
    hop.stall.watch_stall = t.stall_only;
    hop.stall.observer = &t.request.on_progress;
    if (t.stall_only || t.request.on_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop.stall);
    }
    if (!t.stall_only) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    // A declared length over the limit is refused before any byte is taken.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.request.max_reply_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.sink);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hop.header_list.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (t.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (t.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        if (t.body.empty()) return;
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
}

// Stage 3: performs the hop. A transport failure goes into `result`; otherwise gives the status
// and the redirect target (empty when the reply is final).
struct HopReply {
    bool failed = false;
    long status = 0;
    std::string location;
};

HopReply perform_hop(Hop& hop, const Transfer& t, HttpResponse& result) {
    CURL* c = hop.curl.get();
    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_ABORTED_BY_CALLBACK && hop.stall.stalled) code = CURLE_OPERATION_TIMEDOUT;
    if (code != CURLE_OK) {
        result.stopped = hop.stall.stopped;
        if (code == CURLE_FILESIZE_EXCEEDED) hop.sink.too_large = true;
        result.too_large = hop.sink.too_large;
        result.cut_short = code == CURLE_PARTIAL_FILE;
        result.write_errno = hop.sink.write_errno;
        result.error = describe_curl_failure(code, hop.errbuf, hop.sink, t.timeout);
        result.certificate_failure = code == CURLE_PEER_FAILED_VERIFICATION || is_certificate_failure_text(result.error);
        return {true, 0, {}};
    }
    HopReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(reply.status) && location && *location) reply.location = location;
    return reply;
}

// Stage 4: turns the transfer toward a redirect target, or gives the reason it must end there.
// A request that carries a secret follows only to the same scheme, host and port; 303 (and 301 or
// 302 after a POST) continues as a GET without the body.
std::optional<std::string> follow_redirect(Transfer& t, const std::string& location, long status, int hop) {
    if (hop >= t.request.max_redirects)
        return "Too many redirects (more than " + std::to_string(t.request.max_redirects) + ").";
    if (t.request.carries_secret) {
        const auto next_origin = parse_origin(location);
        if (!next_origin || !t.first_origin || !(*next_origin == *t.first_origin))
            return "The service redirected the request to another address; it was not followed because the request "
                   "carries credentials.";
    }
    if (status == 303 || ((status == 301 || status == 302) && t.method == "POST")) {
        t.method = "GET";
        secure_wipe(t.body);
        t.body.clear();
        t.headers.erase(std::remove_if(t.headers.begin(), t.headers.end(),
                                       [](const auto& h) { return iequals(h.first, "Content-Type"); }),
                        t.headers.end());
    }
    t.url = location;
    return std::nullopt;
}

}  // namespace

HttpResponse https_request(const HttpRequest& request) {
    ensure_curl_initialised();
    HttpResponse result;
    Transfer transfer(request);
    for (int hop_number = 0;; ++hop_number) {
        std::chrono::milliseconds remaining{};
        if (auto refused = refuse_hop(transfer, remaining)) {
            result.error = *refused;
            return result;
        }
        Hop hop(transfer);
        if (!hop.curl) {
            result.error = "The HTTPS client could not be initialised.";
            return result;
        }
        configure_hop(hop, transfer, remaining);
        const HopReply reply = perform_hop(hop, transfer, result);
        if (reply.failed) return result;
        if (!reply.location.empty()) {
            if (auto stop = follow_redirect(transfer, reply.location, reply.status, hop_number)) {
                result.error = *stop;
                return result;
            }
            continue;
        }
        result.completed = true;
        result.status = reply.status;
        result.body = std::move(hop.reply);
        return result;
    }
}

HttpStatusError::HttpStatusError(long status, std::string body)
    : Error("HTTP Error " + std::to_string(status)), status_(status), body_(std::move(body)) {}

nlohmann::json request_json(const std::string& url, const std::string& method,
                            const std::optional<nlohmann::json>& payload,
                            std::optional<std::chrono::milliseconds> timeout, const HeaderList& extra_headers,
                            bool carries_secret) {
    HttpRequest req;
    req.url = url;
    req.method = method.empty() ? "GET" : method;
    req.timeout = timeout.value_or(default_request_timeout());
    req.carries_secret = carries_secret;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    if (payload) {
        try {
            req.body = payload->dump();
        } catch (const nlohmann::json::exception&) {
            throw Error("The request could not be encoded: it holds text that is not valid UTF-8.");
        }
        req.headers.emplace_back("Content-Type", "application/json");
    }
    for (const auto& header : extra_headers) {
        const std::string& name = header.first;
        const std::string& value = header.second;
        if (value.empty()) continue;
        auto it = std::find_if(req.headers.begin(), req.headers.end(),
                               [&](const auto& h) { return iequals(h.first, name); });
        if (it != req.headers.end()) it->second = value;
        else req.headers.emplace_back(name, value);
    }

    HttpResponse res = https_request(req);
    secure_wipe(req.body);
    for (auto& h : req.headers) secure_wipe(h.second);
    if (!res.completed) {
#ifdef _WIN32
        if (res.certificate_failure)
            return windows_http_fallback(url, req.method, payload, *req.timeout, extra_headers);
#endif
        throw RequestError(res.error, res.certificate_failure);
    }
    if (res.status < 200 || res.status > 299) throw HttpStatusError(res.status, std::move(res.body));
    std::string text = std::move(res.body);
    const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isspace(ch); });
    if (blank) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    secure_wipe(text);
    if (parsed.is_discarded()) throw Error("The service reply is not valid JSON.");
    return parsed;
}

}  // namespace marvolane
