#pragma once
// Owners of OpenSSL handles: each frees its handle on every way out. Only the type names come
// from OpenSSL here (<openssl/types.h>); the functions stay in the sources that use them.
#include <memory>

#include <openssl/types.h>

namespace marvolane {

template <class T>
struct SslFree;

template <> struct SslFree<EVP_CIPHER_CTX> { void operator()(EVP_CIPHER_CTX* p) const noexcept; };
template <> struct SslFree<EVP_MD_CTX> { void operator()(EVP_MD_CTX* p) const noexcept; };
template <> struct SslFree<EVP_MAC> { void operator()(EVP_MAC* p) const noexcept; };
template <> struct SslFree<EVP_MAC_CTX> { void operator()(EVP_MAC_CTX* p) const noexcept; };
template <> struct SslFree<EVP_KDF> { void operator()(EVP_KDF* p) const noexcept; };
template <> struct SslFree<EVP_KDF_CTX> { void operator()(EVP_KDF_CTX* p) const noexcept; };
template <> struct SslFree<EVP_PKEY> { void operator()(EVP_PKEY* p) const noexcept; };
template <> struct SslFree<EVP_PKEY_CTX> { void operator()(EVP_PKEY_CTX* p) const noexcept; };
template <> struct SslFree<BIO> { void operator()(BIO* p) const noexcept; };
template <> struct SslFree<X509> { void operator()(X509* p) const noexcept; };
template <> struct SslFree<X509_STORE> { void operator()(X509_STORE* p) const noexcept; };

// std::unique_ptr with the matching free function: SslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
template <class T>
using SslPtr = std::unique_ptr<T, SslFree<T>>;

}  // namespace marvolane
