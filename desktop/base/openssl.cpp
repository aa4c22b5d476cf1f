/*
 * Defines the deleters behind SslPtr, each passing its handle to the OpenSSL free function for
 * that type, so users of the header need only the type names.
 */
#include "base/openssl.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

namespace marvolane {

void SslFree<EVP_CIPHER_CTX>::operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
void SslFree<EVP_MD_CTX>::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
// EVP_MAC, EVP_KDF, EVP_PKEY, BIO, X509 and X509_STORE are reference-counted: the free call drops
// this owner's reference, and the object lives on while another holder keeps one.
void SslFree<EVP_MAC>::operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
void SslFree<EVP_MAC_CTX>::operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
void SslFree<EVP_KDF>::operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
void SslFree<EVP_KDF_CTX>::operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
void SslFree<EVP_PKEY>::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void SslFree<EVP_PKEY_CTX>::operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
void SslFree<BIO>::operator()(BIO* p) const noexcept { BIO_free(p); }
void SslFree<X509>::operator()(X509* p) const noexcept { X509_free(p); }
void SslFree<X509_STORE>::operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }

}  // namespace marvolane
