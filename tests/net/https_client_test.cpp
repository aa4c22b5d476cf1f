// The shared HTTPS client against local TLS fakes with verification on.
#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/https_fake.h"
#include "support/temp_dir.h"

using namespace marvolane;
using namespace marvolane::testing;
using namespace std::chrono_literals;

namespace {

// Drives the HTTPS client through request_json and https_request, mostly against in-process
// servers on loopback. A typical test registers handlers on an HttpsFake, starts it, names the
// fake's CA file in an environment variable through a ScopedEnv, sends requests, and then compares
// both the reply and what the server recorded. A recorded count of zero shows that a refusal came
// before the HTTP request reached a handler. Trust and proxy settings travel through the process
// environment, so the block in which a ScopedEnv lives decides which requests it affects.
void json_reply(httplib::Response& res, const std::string& body, int status = 200) {
    res.status = status;
    res.set_content(body, "application/json");
}

// A minimal HTTP CONNECT proxy on loopback: it records each tunnel's target and relays bytes both
// ways, so TLS still runs end to end between the client and the service.
class ConnectProxy {
public:
    // The port stays zero in the bound address, so the kernel picks a free one and getsockname
    // reads it back. The thread starts last, once the socket is listening and port_ is set, so
    // url() is usable as soon as the constructor returns.
    ConnectProxy() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("proxy: cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectProxy() {
        // Order matters here: the flag ends a relay loop in progress, the shutdown wakes a blocked
        // accept, and only after the join is the descriptor closed, so the thread cannot call
        // accept on a number that has been reused.
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> targets() const {
        // Returns a copy made under the lock, because the proxy thread may append while a test is
        // reading.
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

private:
    // Tunnels are served one after another on this single thread. A second connection waits in the
    // listen backlog until the first tunnel has closed.
    void run() {
        while (!stop_) {
            const int client = ::accept(listen_fd_, nullptr, nullptr);
            // A failed accept ends the thread; this is the way out when the destructor shuts the
            // listening socket down.
            if (client < 0) return;
            serve(client);
            ::close(client);
        }
    }
    void serve(int client) {
        std::string head;
        char buf[16384];
        // The request head may arrive in several pieces, so bytes are collected until the blank
        // line that ends it. A peer that closes or fails earlier gets no tunnel.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // "CONNECT host:port HTTP/1.1"
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        // With no space at all, sp1 is npos and sp1 + 1 wraps to 0, so sp2 is npos too and the
        // request is dropped before substr is reached.
        if (head.compare(0, sp1, "CONNECT") != 0 || sp2 == std::string::npos) return;
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            // The target is recorded before the upstream connection and before the 200 answer, so
            // a test that has its reply, or a TLS failure inside the tunnel, already finds the
            // entry in targets().
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(target);
        }
        const int port = std::stoi(target.substr(target.rfind(':') + 1));
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (upstream >= 0) ::close(upstream);
            return;
        }
        // The client begins its TLS handshake only after this answer. From here on the proxy sees
        // encrypted bytes and copies them unchanged.
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        // Slot 0 is the client and slot 1 the service, so fds[1 - i] in the loop is the opposite
        // side of whichever socket has data.
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stop_) {
            // The 200 ms limit lets an idle tunnel look at stop_ again, so the destructor's join
            // is not held up by a connection that stays open.
            if (::poll(fds, 2, 200) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                // Hang-up and error events are read as well, since the recv that follows then
                // reports the end of the connection and closes the tunnel.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // End of stream on one side ends the whole tunnel; there is no half-closed state.
                if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
            }
            if (closed) break;
        }
        ::close(upstream);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on the test's thread while run() and serve() read it
    // on the proxy thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace

TEST(HttpsClient, VerifiedRequestReachesFakeWithHeadersAndBody) {
    HttpsFake fake;
    fake.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        json_reply(res, nlohmann::json{{"got", req.body}}.dump());
    });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());

    // The same server is reached by address and by the name localhost, so its certificate has to
    // verify for both.
    for (const auto& base : {fake.base_url(), fake.localhost_url()}) {
        auto reply = request_json(base + "/echo", "POST", nlohmann::json{{"a", "é"}});
        EXPECT_EQ(reply["got"], R"({"a":"é"})");
    }
    const auto reqs = fake.requests();
    // An ASSERT, because the lines below index into the list and must not run when it is short.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "Marvolane/1.0");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(HttpsClient, EmptyReplyIsEmptyObjectAndNoAcceptUnlessGiven) {
    HttpsFake fake;
    fake.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());
    // An empty string is not valid JSON, so the client has to turn an empty 200 reply into {}
    // itself instead of handing it to the parser.
    EXPECT_EQ(request_json(fake.url("/empty")), nlohmann::json::object());

    HttpRequest raw;
    raw.url = fake.url("/empty");
    auto res = https_request(raw);
    EXPECT_TRUE(res.ok_status());
    // The lower-level https_request adds no Accept header of its own, unlike request_json, which
    // the first test sees sending application/json.
    EXPECT_EQ(fake.requests().back().header("Accept"), "");
}

TEST(HttpsClient, UnknownAuthorityIsRefused) {
    HttpsFake fake;
    fake.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { json_reply(res, "{}"); });
    fake.start();
    HttpsFake other;  // a different throwaway authority
    {
        // With the extra bundle variable unset, the fake's throwaway authority is unknown to the
        // client and the handshake has to fail.
        ScopedEnv ca(std::string(kCaBundleEnv), std::nullopt);
        HttpRequest r;
        r.url = fake.url("/x");
        auto res = https_request(r);
        EXPECT_FALSE(res.completed);
        // A separate flag lets callers tell a rejected certificate from other connection failures
        // without searching the error text.
        EXPECT_TRUE(res.certificate_failure);
        EXPECT_FALSE(res.error.empty());
    }
    {
        // Now a bundle is given, but it holds the wrong authority. The file alone must not switch
        // verification off.
        ScopedEnv ca(std::string(kCaBundleEnv), other.ca_file().string());
        try {
            request_json(fake.url("/x"));
            FAIL() << "certificate of an unknown authority was accepted";
        } catch (const RequestError& e) {
            EXPECT_TRUE(e.certificate_failure());
        }
    }
    // Both attempts stop in the TLS handshake, so the handler never sees a request.
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpsClient, StatusErrorsCarryStatusAndBody) {
    HttpsFake fake;
    fake.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
        json_reply(res, R"({"error":"conflict"})", 409);
    });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());
    try {
        request_json(fake.url("/fail"), "POST", nlohmann::json::object());
        FAIL();
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 409);
        // The body must arrive byte for byte in the exception, so that a caller can still read the
        // server's own error details from a 409.
        EXPECT_EQ(e.body(), R"({"error":"conflict"})");
    }
}

TEST(HttpsClient, TimeoutRefusedConnectionTooLargeAndBadJson) {
    HttpsFake fake;
    fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the reply back for up to 5 s, yet lets go early when the fake is stopped, so the
        // end of the test does not have to sit out the full wait.
        fake.wait_for_stop(5s);
        json_reply(res, "{}");
    });
    fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // Three MiB of letters inside quotes is valid JSON, so only the size limit can make this
        // request fail, not the parser.
        json_reply(res, "\"" + std::string(3 * 1024 * 1024, 'a') + "\"");
    });
    fake.server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
        // The status is a plain success; the failure has to come from parsing the body as JSON.
        res.set_content("<html>", "text/html");
    });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(request_json(fake.url("/slow"), "GET", std::nullopt, 300ms), RequestError);
    // The limit of 3 s lies between the 300 ms time-out and the 5 s handler wait, which leaves
    // room for a busy machine but still catches a client that waits for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    const std::string refused = "https://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/x";
    EXPECT_THROW(request_json(refused), RequestError);

    try {
        request_json(fake.url("/big"));
        FAIL();
    } catch (const RequestError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than expected"), std::string::npos) << e.what();
    }
    EXPECT_THROW(request_json(fake.url("/html")), Error);
}

// Downloads: 2xx bodies stream into a descriptor; a slow but moving transfer arrives however
// long it takes, a stalled one is given up after the stall time-out; other replies write nothing.
TEST(HttpsClient, DescriptorDownloadsWithAStallTimeOut) {
    HttpsFake fake;
    const std::string piece(100000, 'p');
    fake.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // The provider runs after the handler has returned, so it may refer only to objects that
        // outlive the handler, here piece and fake.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 4; ++i) {
                // Three pauses of 500 ms add up to 1.5 s. That is longer than the 1 s stall limit
                // as a whole, while each single gap stays below it.
                if (i > 0 && fake.wait_for_stop(500ms)) return false;
                sink.write(piece.data(), piece.size());
            }
            sink.done();
            return true;
        });
    });
    fake.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            sink.write(piece.data(), piece.size());
            // One piece has already gone out, so the client is stalled in the middle of a body
            // rather than waiting for headers. Returning false ends the transfer without a proper
            // last chunk.
            fake.wait_for_stop(10s);
            return false;
        });
    });
    fake.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());
    TempDir dir;

    auto download = [&](const std::string& path, const std::filesystem::path& out) {
        HttpRequest r;
        r.url = fake.url(path);
        r.https_only = true;
        r.stall_timeout = 1s;
        // The limit is 1,048,576 bytes, and the four pieces of /trickle come to 400,000, so size
        // plays no part in these cases.
        r.max_reply_bytes = 1 << 20;
        // The file is created before the request is made, so a reply that writes nothing still
        // leaves an empty file whose size can be checked. The lambda opens and closes the
        // descriptor itself.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        r.body_fd = fd;
        HttpResponse res = https_request(r);
        ::close(fd);
        return res;
    };

    // Four pieces half a second apart: two seconds in all, never a second without a byte.
    HttpResponse slow = download("/trickle", dir.path() / "slow.bin");
    ASSERT_TRUE(slow.ok_status()) << slow.error;
    // A body sent to the descriptor is not kept in memory as well.
    EXPECT_TRUE(slow.body.empty());
    EXPECT_EQ(read_file(dir.path() / "slow.bin"), piece + piece + piece + piece);

    const auto t0 = std::chrono::steady_clock::now();
    HttpResponse stalled = download("/stall", dir.path() / "stalled.bin");
    // The 100,000 bytes that did arrive do not make the transfer complete.
    EXPECT_FALSE(stalled.completed);
    EXPECT_NE(stalled.error.find("timed out"), std::string::npos) << stalled.error;
    // Well under the handler's 10 s wait, so the client must have given up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);

    HttpResponse missing = download("/missing", dir.path() / "missing.bin");
    // A 404 is a finished exchange: completed speaks of the transfer, and the status has to be
    // looked at separately.
    EXPECT_TRUE(missing.completed);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "missing.bin"), 0u);

    HttpsFake plain(HttpsFake::Options{.plain_http = true});
    plain.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { json_reply(res, "{}"); });
    plain.start();
    HttpRequest r;
    r.url = plain.url("/x");
    // Plain http on loopback is normally accepted, as PlainHttpOnLoopbackWorks shows; https_only
    // takes that exception away.
    r.https_only = true;
    HttpResponse refused = https_request(r);
    EXPECT_FALSE(refused.completed);
    EXPECT_EQ(refused.error, "Only https:// addresses are allowed.");
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpsClient, AddressRule) {
    const std::pair<std::string, bool> cases[] = {
        {"https://admin.example.org", true},   {"https://10.0.0.1:8443/x", true},
        {"http://localhost:8080", true},       {"http://127.0.0.1/x", true},
        {"http://[::1]:9/x", true},            {"http://admin.example.org", false},
        {"http://127.0.0.2/x", false},         {"http://localhost.evil.org/", false},
        {"ftp://example.org/", false},         {"file:///etc/passwd", false},
        {"not a url", false},                  {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(is_allowed_service_url(url), ok) << url;

    HttpRequest r;
    // The .invalid domain is reserved and does not resolve, so the expected message proves that
    // the address rule answered and not a failed lookup.
    r.url = "http://example.invalid/x";
    auto res = https_request(r);
    EXPECT_FALSE(res.completed);
    EXPECT_NE(res.error.find("Only https://"), std::string::npos);
}

TEST(HttpsClient, PlainHttpOnLoopbackWorks) {
    HttpsFake plain(HttpsFake::Options{.plain_http = true});
    plain.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { json_reply(res, R"({"ok":1})"); });
    plain.start();
    EXPECT_EQ(request_json(plain.url("/x"))["ok"], 1);
    EXPECT_EQ(request_json(plain.localhost_url() + "/x")["ok"], 1);
}

TEST(HttpsClient, RedirectsSameOriginLimitAndSecrets) {
    HttpsFake other;
    other.server().Post("/steal", [](const httplib::Request&, httplib::Response& res) { json_reply(res, "{}"); });
    other.server().Get("/steal", [](const httplib::Request&, httplib::Response& res) { json_reply(res, R"({"p":1})"); });
    other.start();

    HttpsFake fake;
    fake.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        // 307 keeps the method and the body, and /final is registered for POST only, so a client
        // that switched to GET would not reach it.
        res.status = 307;
        res.set_header("Location", "/final");
    });
    fake.server().Post("/final", [](const httplib::Request& req, httplib::Response& res) {
        json_reply(res, nlohmann::json{{"body", req.body}, {"auth", req.get_header_value("Authorization")}}.dump());
    });
    fake.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/loop");
    });
    fake.server().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", other.url("/steal"));
    });
    fake.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", other.url("/steal"));
    });
    // Same host and port but http instead of https, which makes it another origin: a downgrade
    // must be refused even when it leads back to the same server.
    fake.server().Post("/plain", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 308;
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(fake.port()) + "/final");
    });
    fake.server().Post("/insecure", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 308;
        res.set_header("Location", "http://example.invalid/final");
    });
    fake.start();

    // Both fakes' authorities are trusted through one bundle file.
    TempDir dir;
    // Trusting both authorities matters: otherwise the redirect to the other fake would fail on
    // its certificate and hide whether the origin rule works.
    write_file(dir / "ca.pem", read_file(fake.ca_file()) + read_file(other.ca_file()));
    ScopedEnv ca(std::string(kCaBundleEnv), (dir / "ca.pem").string());

    auto same = request_json(fake.url("/moved"), "POST", nlohmann::json{{"password", "pw"}}, std::nullopt,
                             {{"Authorization", "Bearer tok"}});
    // Within one origin both the body and the Authorization header must survive the redirect.
    EXPECT_EQ(same["body"], R"({"password":"pw"})");
    EXPECT_EQ(same["auth"], "Bearer tok");

    try {
        request_json(fake.url("/loop"));
        FAIL();
    } catch (const RequestError& e) {
        EXPECT_NE(std::string(e.what()).find("Too many redirects"), std::string::npos);
    }

    for (const char* path : {"/away", "/plain"}) {
        try {
            request_json(fake.url(path), "POST", nlohmann::json{{"password", "pw"}}, std::nullopt,
                         {{"Authorization", "Bearer tok"}});
            FAIL() << path;
        } catch (const RequestError& e) {
            EXPECT_NE(std::string(e.what()).find("redirected"), std::string::npos) << e.what();
        }
    }
    // The final false marks a request without secrets, which may leave its origin. The target is
    // still refused, because plain http to a host other than loopback is not allowed.
    EXPECT_THROW(request_json(fake.url("/insecure"), "POST", nlohmann::json::object(), std::nullopt, {}, false),
                 RequestError);
    // Checked before the permitted redirect below, since that one raises the count to 1.
    EXPECT_EQ(other.request_count(), 0u);

    // A request without secrets may follow to another https host.
    EXPECT_EQ(request_json(fake.url("/away"), "GET", std::nullopt, std::nullopt, {}, false)["p"], 1);
    EXPECT_EQ(other.request_count(), 1u);
}

TEST(HttpsClient, ProxiesFromTheStandardEnvironment) {
    HttpsFake fake;
    fake.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { json_reply(res, R"({"ok":1})"); });
    fake.start();
    ScopedEnv ca(std::string(kCaBundleEnv), fake.ca_file().string());
    // Clears the proxy settings of the machine running the test, so that only the variables set
    // further down decide the route.
    ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt), p3("all_proxy", std::nullopt),
        p4("ALL_PROXY", std::nullopt), p5("HTTPS_PROXY", std::nullopt), n1("no_proxy", std::nullopt),
        n2("NO_PROXY", std::nullopt);

    ConnectProxy proxy;
    const std::string target = "127.0.0.1:" + std::to_string(fake.port());
    {
        // The tunnel carries the request; the service's certificate is still checked end to end.
        ScopedEnv p("https_proxy", proxy.url());
        EXPECT_EQ(request_json(fake.url("/x"))["ok"], 1);
        // Must hold before element 0 is read on the next line.
        ASSERT_EQ(proxy.targets().size(), 1u);
        EXPECT_EQ(proxy.targets()[0], target);
        {
            ScopedEnv untrusted(std::string(kCaBundleEnv), std::nullopt);
            EXPECT_THROW(request_json(fake.url("/x")), RequestError);
            // The count rises although the request fails: the tunnel was opened first, and the
            // certificate was rejected inside it.
            EXPECT_EQ(proxy.targets().size(), 2u);
        }
        ScopedEnv bypass("no_proxy", "127.0.0.1");
        EXPECT_EQ(request_json(fake.url("/x"))["ok"], 1);
        // Still 2, so the request that succeeded just above went directly to the service.
        EXPECT_EQ(proxy.targets().size(), 2u);
    }
    {
        // https_proxy and no_proxy have gone out of scope here, so this shows all_proxy serving as
        // the fallback.
        ScopedEnv p("all_proxy", proxy.url());
        EXPECT_EQ(request_json(fake.url("/x"))["ok"], 1);
        EXPECT_EQ(proxy.targets().size(), 3u);
    }
    // A proxy that cannot be reached is a failure, not a silent direct connection.
    ScopedEnv dead("https_proxy", "http://127.0.0.1:" + std::to_string(unused_loopback_port()));
    EXPECT_THROW(request_json(fake.url("/x")), RequestError);
}

TEST(HttpsClient, OpenSslCertificateEnvironmentReplacesSystemRoots) {
    HttpsFake fake;
    fake.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { json_reply(res, R"({"ok":1})"); });
    fake.start();
    HttpsFake other;
    ScopedEnv extra(std::string(kCaBundleEnv), std::nullopt);
    // Cleared so that a certificate folder configured on the machine cannot add roots next to
    // SSL_CERT_FILE.
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    {
        ScopedEnv roots("SSL_CERT_FILE", fake.ca_file().string());
        EXPECT_EQ(request_json(fake.url("/x"))["ok"], 1);
    }
    {
        ScopedEnv roots("SSL_CERT_FILE", other.ca_file().string());
        // The variable replaces the set of roots, so a file holding only another authority leaves
        // this fake unknown.
        EXPECT_THROW(request_json(fake.url("/x")), RequestError);
    }
    EXPECT_THROW(request_json(fake.url("/x")), RequestError);  // back to the system's roots
    // Only the first call got through; the two refused ones ended before any HTTP request.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpsClient, WindowsFallbackIsNotTakenElsewhere) {
#ifndef _WIN32
    // The body is compiled out on Windows, where this test passes without checking anything.
    try {
        windows_http_fallback("https://127.0.0.1/x", "GET", std::nullopt, std::chrono::milliseconds(100), {});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Windows HTTP fallback is only available on Windows");
    }
#endif
}
