/*
 * Builds a throwaway certificate chain with OpenSSL and runs an httplib server on loopback that
 * records the requests it gets. The HttpsFake constructor issues the server certificate, writes
 * the authority's PEM file and installs two hooks: one appends a record before routing, the other
 * fills in the body after the handler. A per-thread index links the two, while mutex_ guards the
 * records and the stop flag shared with test threads. Handlers are registered first, then start()
 * binds the port that the URL methods report, and stop() wakes waiting handlers before joining the
 * thread.
 */
#include "support/https_fake.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace marvolane::testing {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

PkeyPtr make_key() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("key generation failed");
    return key;
}

// The -1 length tells OpenSSL to measure the NUL-terminated text itself; the second -1 appends the
// entry, and 0 starts a new name component.
void set_name(X509_NAME* name, const std::string& cn) {
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Marvolane tests"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1)
        fail("name");
}

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from them. The subject's public key must therefore be set first, and the issuer must
// already hold its own key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension " + value);
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
    X509_EXTENSION_free(ext);
    if (ok != 1) fail("add extension");
}

// Returns an unsigned certificate holding only version, serial, validity and public key. The
// caller still adds names and extensions and then signs.
X509Ptr new_cert(EVP_PKEY* subject_key) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // Versions count from zero in the encoding, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive without an extra leading zero byte: a first
    // byte of 0xff becomes 0x7f, and the number still fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) fail("serial");
    BN_free(bn);
    // Validity runs from one hour ago to two days ahead, so a clock that is slightly behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("pubkey");
    return cert;
}

std::string cert_to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM write");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating NUL; the text is copied
    // by length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM key write");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The memory BIO reads the string in place without copying it, so pem must outlive the BIO. A
// failed BIO allocation ends in the same error as unreadable PEM.
X509Ptr pem_to_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) fail("PEM read");
    return cert;
}

PkeyPtr pem_to_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail("PEM key read");
    return key;
}

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // Taking the characters as unsigned char matters because std::tolower is undefined
               // for negative values other than EOF.
               return std::tolower(x) == std::tolower(y);
           });
}

// Each connection is served on one pool thread, so the record of the request in progress is per thread.
std::size_t& current_request_index() {
    // The starting value is the largest size_t, so the range check in the post-routing hook
    // rejects it on a thread that has recorded nothing.
    thread_local std::size_t index = static_cast<std::size_t>(-1);
    return index;
}

}  // namespace

struct TestCertificateAuthority::Impl {
    PkeyPtr key;
    X509Ptr cert;
};

// Makes a self-signed root: the issuer name is copied from the subject, and the certificate is its
// own issuer for the extensions. Signing comes last because the signature covers all the fields
// set before it.
TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->key = make_key();
    impl_->cert = new_cert(impl_->key.get());
    X509* c = impl_->cert.get();
    set_name(X509_get_subject_name(c), common_name);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    if (X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) fail("CA sign");
    cert_pem_ = cert_to_pem(c);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificateAuthority::Issued TestCertificateAuthority::issue_server_certificate(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
    PkeyPtr key = make_key();
    X509Ptr cert = new_cert(key.get());
    set_name(X509_get_subject_name(cert.get()), dns_names.empty() ? "localhost" : dns_names.front());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_ext(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
    // Copied from the authority's subject key identifier, which its constructor therefore has to
    // add.
    add_ext(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) add_ext(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("server sign");
    return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// The map orders names case-sensitively, so a keyed lookup could miss "content-type" stored as
// "Content-Type"; hence the scan over the entries.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

HttpsFake::HttpsFake() : HttpsFake(Options{}) {}

HttpsFake::HttpsFake(Options options) : options_(options) {
    ca_file_ = dir_.path() / "test-ca.pem";
    if (options_.plain_http) {
        server_ = std::make_unique<httplib::Server>();
        write_file(ca_file_, "");
    } else {
        // The authority lives only inside this block. Its certificate is kept on disk for clients,
        // while its private key goes away with the object.
        TestCertificateAuthority ca;
        const auto issued = ca.issue_server_certificate({"localhost"}, {"127.0.0.1", "::1"});
        write_file(ca_file_, ca.cert_pem());
        X509Ptr cert = pem_to_cert(issued.cert_pem);
        PkeyPtr key = pem_to_key(issued.key_pem);
        // The server context takes its own references to the certificate and key.
        auto ssl = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
        if (!ssl->is_valid()) throw std::runtime_error("HttpsFake: TLS server setup failed");
        server_ = std::move(ssl);
    }
    // One request per connection, so no idle keep-alive connection occupies a pool thread while
    // the server shuts down.
    server_->set_keep_alive_max_count(1);
    server_->set_read_timeout(std::chrono::seconds(5));
    server_->set_write_timeout(std::chrono::seconds(5));
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.body = req.body;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
        // The index is taken under the same lock as the append, so a request recorded by another
        // thread can't slip in between.
        current_request_index() = requests_.size() - 1;
        // Unhandled lets httplib carry on to the registered handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read only after pre-routing; fill it in once the handler has run (before the
    // reply is written, so the client never sees a reply before the record is complete).
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t i = current_request_index();
        // clear_requests() may run between the two hooks, leaving the index past the end or at a
        // later request, so both range and path are checked.
        if (i < requests_.size() && requests_[i].path == req.path) requests_[i].body = req.body;
    });
}

HttpsFake::~HttpsFake() { stop(); }

// Binding happens before the thread starts, so the port is known to the caller on return. A
// repeated call while running does nothing.
void HttpsFake::start() {
    if (started_) return;
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HttpsFake: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    started_ = true;
    // The wait is bounded at 500 sleeps of 2 ms, about one second.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The flag is set under the mutex so that a handler can't test it, miss the notification and then
// sleep. The lock is released before the join because running handlers and hooks need it to
// finish. The flag stays true, so later wait_for_stop() calls return at once.
void HttpsFake::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (started_) {
        server_->stop();
        if (thread_.joinable()) thread_.join();
        started_ = false;
    }
}

// The port is 0 until start() has bound one, so take URLs only afterwards.
std::string HttpsFake::base_url() const {
    return std::string(options_.plain_http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsFake::localhost_url() const {
    return std::string(options_.plain_http ? "http" : "https") + "://localhost:" + std::to_string(port_);
}

// Waiting releases the mutex, so other requests can still be recorded. The predicate ignores
// spurious wake-ups and returns at once if stopping has already begun.
bool HttpsFake::wait_for_stop(std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stop_cv_.wait_for(lock, max, [this] { return stopping_; });
}

// Returns a copy, which the test can read without the lock while server threads keep appending.
std::vector<RecordedRequest> HttpsFake::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HttpsFake::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void HttpsFake::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
// listen() is not called on the socket.
int unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace marvolane::testing
