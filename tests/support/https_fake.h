#pragma once
// A local HTTPS service for tests that talk to outside services.
//
// Each HttpsFake makes a throwaway certificate authority and a server certificate for
// "localhost", 127.0.0.1 and ::1 (OpenSSL, in memory, at test time), writes the authority's
// certificate to a private folder, and serves real TLS on a free loopback port from a thread.
// Clients keep certificate verification on and trust the fake through ca_file() (for the
// desktop program: the MARVOLANE_CA_BUNDLE environment variable, see trust_env()).
//
// Usage:
//   HttpsFake fake;
//   fake.server().Post("/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
//       res.set_content(R"({"token":"t"})", "application/json");
//   });
//   fake.start();
//   ScopedEnv ca("MARVOLANE_CA_BUNDLE", fake.ca_file().string());
//   ... call the client with fake.url("/...") ...
//
// Register handlers before start(). The destructor stops the server; stop() first wakes every
// handler blocked in wait_for_stop(), so "slow service" handlers never hold up teardown.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.h"

namespace marvolane::testing {

// A certificate authority that exists only for one test run, plus certificates it issues.
// Keys and certificates are PEM text.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& common_name = "Marvolane Test Root");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    struct Issued {
        std::string cert_pem;
        std::string key_pem;
    };
    // A server certificate with the given DNS names and IP addresses as subject alternative names.
    Issued issue_server_certificate(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses) const;
    const std::string& cert_pem() const { return cert_pem_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string cert_pem_;
};

// One request as the fake received it (recorded before the handler runs).
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string header(const std::string& name) const;  // first value, case-insensitive; "" if absent
};

class HttpsFake {
public:
    struct Options {
        bool plain_http = false;  // serve plain HTTP instead (for loopback-http rules)
    };
    HttpsFake();
    explicit HttpsFake(Options options);
    ~HttpsFake();
    HttpsFake(const HttpsFake&) = delete;
    HttpsFake& operator=(const HttpsFake&) = delete;

    // Register handlers here before start().
    httplib::Server& server() { return *server_; }
    // Binds a free port on 127.0.0.1 and serves from a thread; returns once it accepts connections.
    void start();
    // Wakes blocked handlers, stops the server and joins its thread. Idempotent.
    void stop();

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or http when plain), and the same with a path appended.
    std::string base_url() const;
    std::string url(const std::string& path) const { return base_url() + path; }
    // "https://localhost:<port>".
    std::string localhost_url() const;
    // PEM file of the authority that signed the server certificate.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // For handlers that play a slow service: blocks until stop() begins or `max` passes.
    // Returns true when woken by stop().
    bool wait_for_stop(std::chrono::milliseconds max);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    Options options_;
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
};

// A loopback port with nothing listening on it (bound briefly, then released).
int unused_loopback_port();

}  // namespace marvolane::testing
