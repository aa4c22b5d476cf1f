// The hardened HTTPS client: administration API requests with retries, and endpoint probes.
#include "agent.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace marvolane::agent {

namespace {

// Sends HTTP requests through libcurl and turns the answers into JSON objects or short probe
// results. HttpClient::request and probeURL each fill a Transfer and give it to perform, which
// runs it hop by hop and returns an Outcome holding either a transport error or a status and body.
// Administration requests share one process-wide handle, while a probe makes its own. Retries
// belong to request, redirects to perform. A stop request aborts a running transfer through the
// progress callback.
constexpr size_t kMaxReplyBody = 1048576;
constexpr int kMaxRedirects = 2;

void globalInit() {
    // libcurl's global setup has to come before the first easy handle; the once flag lets both
    // users of this function call it freely.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Collects the body of one hop. perform makes a new one each time round, so a redirect's body
// never mixes with the final answer.
struct Sink {
    std::string body;
    size_t limit = kMaxReplyBody;
    bool truncated = false;
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
    Sink* sink = static_cast<Sink*>(userdata);
    const size_t n = size * nmemb;
    // Cannot wrap below zero, because the body is never allowed to grow past the limit.
    const size_t room = sink->limit - sink->body.size();
    if (n > room) {
        // Keep what fits and stop reading: the rest of the body is never taken in.
        sink->body.append(ptr, room);
        sink->truncated = true;
        // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR; `truncated`
        // lets perform tell this planned stop from a real failure. With 1048000 bytes held and
        // 1000 arriving, 576 are kept.
        return 0;
    }
    sink->body.append(ptr, n);
    return n;
}

int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero value makes libcurl abort, so a stop does not have to wait for the timeout.
    // perform then reports a transport failure.
    return g_stopRequested.load() ? 1 : 0;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Splits a URL into the parts compared for redirects; gives nothing when libcurl cannot parse it.
std::optional<Origin> originOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Origin o;
    auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
        char* p = nullptr;
        // libcurl allocates the text, so it is copied and released here. A part that cannot be
        // read stays empty.
        if (curl_url_get(u.get(), what, &p, flags) == CURLUE_OK && p) {
            out = p;
            curl_free(p);
        }
    };
    part(CURLUPART_SCHEME, o.scheme, 0);
    part(CURLUPART_HOST, o.host, 0);
    part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT);
    o.scheme = lower(o.scheme);
    o.host = lower(o.host);
    return o;
}

// When `transportFailed` is set, only `error` has meaning; otherwise `status` and `body` do. An
// HTTP 500 is an answer, not a transport failure.
struct Outcome {
    bool transportFailed = false;
    std::string error;  // transport failure text
    long status = 0;
    std::string body;
};

struct Transfer {
    std::string method;
    std::string url;
    std::string body;
    bool hasBody = false;
    std::vector<std::string> headers;
    std::string userAgent;
    int64_t timeoutMs = 20000;
    bool sameOriginRedirectsOnly = false;
    size_t bodyLimit = kMaxReplyBody;
};

// The handle keeps pointers to `errbuf` and `sink`, not copies, so both must live until the
// transfer has ended.
void commonOptions(CURL* h, const Transfer& t, Sink& sink, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed by hand
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(scaledMillis(10000)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeoutMs));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
    // Replaces libcurl's default CA file; unset or empty keeps the default. Verification stays on
    // either way.
    if (const char* ca = std::getenv("MARVOLANE_AGENT_CA_BUNDLE"); ca && *ca)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_USERAGENT, t.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Progress reporting is off by default in libcurl, and without this line the stop check would
    // never be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
}

// One request with at most two redirects; a redirect that leaves the origin of a request that
// carries the agent token is refused, so the token never reaches another host or plain HTTP.
Outcome perform(CURL* h, Transfer t) {
    Outcome out;
    // Taken once from the first URL, so every hop is compared with the original origin and not
    // with the hop before it. `t` is a copy, which lets redirects rewrite it without changing what
    // a retry sends.
    std::optional<Origin> start = originOf(t.url);
    for (int hop = 0;; ++hop) {
        // Drops the options of the previous hop or request, among them a form body and pointers to
        // locals that are gone. Open connections survive a reset and can be reused.
        curl_easy_reset(h);
        Sink sink;
        sink.limit = t.bodyLimit;
        char errbuf[CURL_ERROR_SIZE] = {0};
        commonOptions(h, t, sink, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
        curl_slist* raw = nullptr;
        for (const std::string& hd : t.headers) {
            // On failure the append returns null and leaves the old list alone, so `raw` must not
            // be overwritten before the check or the list would leak.
            curl_slist* n = curl_slist_append(raw, hd.c_str());
            if (!n) {
                curl_slist_free_all(raw);
                out.transportFailed = true;
                out.error = "out of memory";
                return out;
            }
            raw = n;
        }
        std::unique_ptr<curl_slist, SlistDeleter> list(raw);
        if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        if (t.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
            if (t.hasBody) {
                // libcurl does not copy this body; `t` outlives the transfer, so the pointer stays
                // valid.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.c_str());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            }
        }
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A body cut at the limit still counts as an answer, with its status and the part that was
        // kept.
        const bool cutShort = rc == CURLE_WRITE_ERROR && sink.truncated;
        if (rc != CURLE_OK && !cutShort) {
            out.transportFailed = true;
            out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            out.error = std::string(t.method) + " " + t.url + ": " + out.error;
            return out;
        }
        char* location = nullptr;
        // With automatic following off, libcurl still works out the absolute target here. The text
        // belongs to the handle, so it is copied into `next` before the reset of the next hop.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                               status == 308) && location && *location;
        // A redirect status without a target is returned as an ordinary answer.
        if (!redirect) {
            out.status = status;
            out.body = std::move(sink.body);
            return out;
        }
        const std::string next = location;
        // Hops 0 and 1 may redirect; at hop 2 the test is 3 > 2 and the transfer fails, so at most
        // three requests go out.
        if (hop + 1 > kMaxRedirects) {
            out.transportFailed = true;
            out.error = t.method + " " + next + ": too many redirects";
            return out;
        }
        std::optional<Origin> to = originOf(next);
        if (!to || (to->scheme != "https" && to->scheme != "http")) {
            out.transportFailed = true;
            out.error = t.method + " " + next + ": redirect to an unsupported address";
            return out;
        }
        if (t.sameOriginRedirectsOnly && (!start || !(*to == *start))) {
            out.transportFailed = true;
            out.error = t.method + " " + t.url + ": redirect to another host or scheme refused";
            return out;
        }
        // These three turn other methods into a GET without a body; 307 and 308 repeat the method
        // and body unchanged.
        if ((status == 301 || status == 302 || status == 303) && t.method != "GET" && t.method != "HEAD") {
            t.method = "GET";
            t.hasBody = false;
            t.body.clear();
            // The form's content type no longer applies.
            std::vector<std::string> kept;
            for (auto& hd : t.headers)
                if (lower(hd).rfind("content-type:", 0) != 0) kept.push_back(hd);
            t.headers = kept;
        }
        t.url = next;
    }
}

CURL* clientHandle() {
    // One handle for the whole process keeps connections alive between the cycle's requests.
    static std::unique_ptr<CURL, CurlDeleter> handle;
    // A failed creation leaves the pointer empty, so a later call tries again. An easy handle must
    // not be used by two threads at once.
    if (!handle) {
        globalInit();
        handle.reset(curl_easy_init());
        if (!handle) throw AgentError("cannot create the HTTP client");
    }
    return handle.get();
}

std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside
    // `hex`. The byte 0xC3 splits into 12 and 3 and gives "%C3"; a literal plus becomes "%2B", so
    // it cannot be read back as a space.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// {"a": "1 2", "b": "x&y"} becomes "a=1+2&b=x%26y"; an empty form gives an empty text.
std::string formEncode(const std::map<std::string, std::string>& form) {
    std::string out;
    for (const auto& [k, v] : form) {  // std::map: keys ascending
        if (!out.empty()) out.push_back('&');
        out += percentEncode(k) + "=" + percentEncode(v);
    }
    return out;
}

HttpClient::HttpClient(const Config& config) : config_(config) {
    // Creates the shared handle now, so a failure shows up at construction and not in the first
    // request.
    clientHandle();
}

json HttpClient::request(const std::string& method, const std::string& path,
                         const std::optional<std::map<std::string, std::string>>& form) const {
    Transfer t;
    t.method = method;
    t.url = config_.AdminBaseURL + path;
    t.userAgent = "Marvolane-Agent/" + config_.AgentVersion;
    t.timeoutMs = scaledMillis(20000);
    t.sameOriginRedirectsOnly = true;
    t.headers.push_back("X-Marvolane-Agent-Token: " + config_.AgentToken);
    t.headers.push_back("X-Marvolane-Agent-Owner: " + config_.OwnerEmail);
    // A header with no value tells libcurl to leave out the "Expect: 100-continue" it may add to
    // larger bodies.
    t.headers.push_back("Expect:");
    if (form) {
        t.body = formEncode(*form);
        t.hasBody = true;
        t.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    std::string lastError;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (g_stopRequested.load()) throw AgentError("stopped");
        Outcome o = perform(clientHandle(), t);
        if (o.transportFailed) {
            lastError = o.error;
        } else if (o.status >= 500 && attempt < 3) {
            lastError = "admin request failed: HTTP " + std::to_string(o.status);
        } else if (o.status >= 200 && o.status <= 299) {
            // A success without a body counts as an empty object, so callers always get an object
            // or an exception.
            if (trim(o.body).empty()) return json::object();
            json reply;
            try {
                reply = json::parse(o.body);
            } catch (const json::parse_error& e) {
                throw AgentError(std::string("admin reply is not valid JSON: ") + e.what());
            }
            if (!reply.is_object()) throw AgentError("admin reply is not a JSON object");
            return reply;
        } else {
            throw AgentError(scrubSecret("admin request failed: HTTP " + std::to_string(o.status) + " " +
                                             redact(o.body, 500),
                                         config_.AgentToken));
        }
        // Waits 1 second after the first attempt and 2 after the second, before scaling. A stop
        // during the wait ends the request.
        if (!interruptibleSleepMillis(scaledMillis(1000LL * attempt))) throw AgentError("stopped");
    }
    throw AgentError(scrubSecret(lastError, config_.AgentToken));
}

// Returns "ok", "http_" with the status, or a word for why no request was made or answered. It
// sends no token and does not retry, and its redirects may leave the first host.
std::string probeURL(const std::string& url) {
    const std::string u = trim(url);
    if (u.empty()) return "not_configured";
    try {
        validateEndpoint(u, "probe_url");
    } catch (const AgentError&) {
        return "blocked_invalid_url";
    }
    globalInit();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return "fail:request";
    Transfer t;
    t.method = "GET";
    t.url = u;
    t.userAgent = std::string("Marvolane-Agent/") + kAgentVersion;
    t.timeoutMs = scaledMillis(8000);
    // The first body byte overflows a limit of 0, writeBody ends the transfer, and perform still
    // returns the status.
    t.bodyLimit = 0;  // the body is never read
    Outcome o = perform(h.get(), t);
    if (o.transportFailed) return "fail:" + redact("request_error", 64);
    // Followed redirects never show up here, so a 3xx at this point is one without a target, such
    // as 304.
    if (o.status >= 200 && o.status <= 399) return "ok";
    return "http_" + std::to_string(o.status);
}

}  // namespace marvolane::agent
