/*
 * Defines the OpenSSL functions the program calls as thin forwarders, so that libcrypto and libssl
 * are opened on first use instead of when the program starts. Two lists drive everything: each is
 * expanded once into a table of pointers, once into the code that fills that table and once into
 * the forwarders. A call enters its forwarder, which asks for its library's table, opening the
 * library if this is the first request, and jumps through the matching pointer. The two libraries
 * load independently, each with its own flag that can be read without causing a load. OpenSSL's
 * signatures leave no room to report a failed load, so one ends the process.
 */
#include "pkg/lazyssl/lazyssl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/dynlib/dynlib.h"

// Each function: X(return type, name, (parameters), (arguments)).
#define LIBCRYPTO_FUNCTIONS(X) \
  X(int, ASN1_INTEGER_set, (ASN1_INTEGER* a, long v), (a, v)) \
  X(long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg)) \
  X(size_t, BIO_ctrl_pending, (BIO* b), (b)) \
  X(int, BIO_free, (BIO* a), (a)) \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type)) \
  X(int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2)) \
  X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len)) \
  X(int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen)) \
  X(const BIO_METHOD*, BIO_s_mem, (), ()) \
  X(int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen)) \
  X(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret)) \
  X(int, BN_bn2binpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen)) \
  X(void, BN_free, (BIGNUM* a), (a)) \
  X(BIGNUM*, BN_new, (), ()) \
  X(int, BN_rand, (BIGNUM* rnd, int bits, int top, int bottom), (rnd, bits, top, bottom)) \
  X(ASN1_INTEGER*, BN_to_ASN1_INTEGER, (const BIGNUM* bn, ASN1_INTEGER* ai), (bn, ai)) \
  X(void, CRYPTO_clear_free, (void* ptr, size_t num, const char* file, int line), (ptr, num, file, line)) \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line)) \
  X(void, ECDSA_SIG_free, (ECDSA_SIG* sig), (sig)) \
  X(const BIGNUM*, ECDSA_SIG_get0_r, (const ECDSA_SIG* sig), (sig)) \
  X(const BIGNUM*, ECDSA_SIG_get0_s, (const ECDSA_SIG* sig), (sig)) \
  X(ECDSA_SIG*, ECDSA_SIG_new, (), ()) \
  X(int, ECDSA_SIG_set0, (ECDSA_SIG* sig, BIGNUM* r, BIGNUM* s), (sig, r, s)) \
  X(void, ERR_clear_error, (), ()) \
  X(unsigned long, ERR_get_error, (), ()) \
  X(unsigned long, ERR_peek_error, (), ()) \
  X(unsigned long, ERR_peek_last_error, (), ()) \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e)) \
  X(int, EVP_Digest, (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), (data, count, md, size, type, impl)) \
  X(int, EVP_DigestSign, (EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen)) \
  X(int, EVP_DigestSignInit, (EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), (ctx, pctx, type, e, pkey)) \
  X(int, EVP_DigestVerify, (EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen)) \
  X(int, EVP_DigestVerifyInit, (EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), (ctx, pctx, type, e, pkey)) \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX* ctx), (ctx)) \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (), ()) \
  X(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties), (ctx, algorithm, properties)) \
  X(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX* ctx), (ctx)) \
  X(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name, (OSSL_LIB_CTX* libctx, const char* name, const char* propquery), (libctx, name, propquery)) \
  X(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey, (OSSL_LIB_CTX* libctx, EVP_PKEY* pkey, const char* propquery), (libctx, pkey, propquery)) \
  X(int, EVP_PKEY_eq, (const EVP_PKEY* a, const EVP_PKEY* b), (a, b)) \
  X(void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey)) \
  X(int, EVP_PKEY_fromdata, (EVP_PKEY_CTX* ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM param[]), (ctx, ppkey, selection, param)) \
  X(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX* ctx), (ctx)) \
  X(int, EVP_PKEY_get_octet_string_param, (const EVP_PKEY* pkey, const char* key_name, unsigned char* buf, size_t max_buf_sz, size_t* out_sz), (pkey, key_name, buf, max_buf_sz, out_sz)) \
  X(int, EVP_PKEY_get_utf8_string_param, (const EVP_PKEY* pkey, const char* key_name, char* str, size_t max_buf_sz, size_t* out_sz), (pkey, key_name, str, max_buf_sz, out_sz)) \
  X(int, EVP_PKEY_is_a, (const EVP_PKEY* pkey, const char* name), (pkey, name)) \
  X(int, EVP_PKEY_public_check, (EVP_PKEY_CTX* ctx), (ctx)) \
  X(int, EVP_PKEY_sign, (EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen), (ctx, sig, siglen, tbs, tbslen)) \
  X(int, EVP_PKEY_sign_init, (EVP_PKEY_CTX* ctx), (ctx)) \
  X(const EVP_MD*, EVP_sha256, (), ()) \
  X(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len)) \
  X(void, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD* bld), (bld)) \
  X(OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new, (), ()) \
  X(int, OSSL_PARAM_BLD_push_octet_string, (OSSL_PARAM_BLD* bld, const char* key, const void* buf, size_t bsize), (bld, key, buf, bsize)) \
  X(int, OSSL_PARAM_BLD_push_utf8_string, (OSSL_PARAM_BLD* bld, const char* key, const char* buf, size_t bsize), (bld, key, buf, bsize)) \
  X(OSSL_PARAM*, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD* bld), (bld)) \
  X(OSSL_PARAM, OSSL_PARAM_construct_end, (), ()) \
  X(OSSL_PARAM, OSSL_PARAM_construct_octet_string, (const char* key, void* buf, size_t bsize), (key, buf, bsize)) \
  X(OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char* key, char* buf, size_t bsize), (key, buf, bsize)) \
  X(void, OSSL_PARAM_free, (OSSL_PARAM* p), (p)) \
  X(EVP_PKEY*, PEM_read_bio_PUBKEY, (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(X509*, PEM_read_bio_X509, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(X509*, PEM_read_bio_X509_AUX, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u)) \
  X(int, PEM_write_bio_PUBKEY, (BIO* out, const EVP_PKEY* x), (out, x)) \
  X(int, PEM_write_bio_PrivateKey, (BIO* out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen, pem_password_cb* cb, void* u), (out, x, enc, kstr, klen, cb, u)) \
  X(int, PEM_write_bio_X509, (BIO* out, const X509* x), (out, x)) \
  X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num)) \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md)) \
  X(X509_EXTENSION*, X509V3_EXT_conf_nid, (struct lhash_st_CONF_VALUE* conf, X509V3_CTX* ctx, int ext_nid, const char* value), (conf, ctx, ext_nid, value)) \
  X(X509_EXTENSION*, X509V3_EXT_nconf_nid, (CONF* conf, X509V3_CTX* ctx, int ext_nid, const char* value), (conf, ctx, ext_nid, value)) \
  X(void, X509V3_set_ctx, (X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl, int flags), (ctx, issuer, subject, req, crl, flags)) \
  X(void, X509_EXTENSION_free, (X509_EXTENSION* a), (a)) \
  X(int, X509_NAME_add_entry_by_txt, (X509_NAME* name, const char* field, int type, const unsigned char* bytes, int len, int loc, int set), (name, field, type, bytes, len, loc, set)) \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx)) \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx)) \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx)) \
  X(int, X509_add_ext, (X509* x, X509_EXTENSION* ex, int loc), (x, ex, loc)) \
  X(int, X509_check_host, (X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername), (x, chk, chklen, flags, peername)) \
  X(int, X509_check_ip_asc, (X509* x, const char* ipasc, unsigned int flags), (x, ipasc, flags)) \
  X(void, X509_free, (X509* a), (a)) \
  X(ASN1_INTEGER*, X509_get_serialNumber, (X509* x), (x)) \
  X(X509_NAME*, X509_get_subject_name, (const X509* a), (a)) \
  X(ASN1_TIME*, X509_getm_notAfter, (const X509* x), (x)) \
  X(ASN1_TIME*, X509_getm_notBefore, (const X509* x), (x)) \
  X(ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME* s, long adj), (s, adj)) \
  X(X509*, X509_new, (), ()) \
  X(int, X509_set_issuer_name, (X509* x, const X509_NAME* name), (x, name)) \
  X(int, X509_set_pubkey, (X509* x, EVP_PKEY* pkey), (x, pkey)) \
  X(int, X509_set_version, (X509* x, long version), (x, version)) \
  X(int, X509_sign, (X509* x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md)) \
  X(ECDSA_SIG*, d2i_ECDSA_SIG, (ECDSA_SIG** a, const unsigned char** in, long len), (a, in, len)) \
  X(EVP_PKEY*, d2i_PrivateKey, (int type, EVP_PKEY** a, const unsigned char** pp, long length), (type, a, pp, length)) \
  X(EVP_PKEY*, d2i_PrivateKey_bio, (BIO* bp, EVP_PKEY** a), (bp, a)) \
  X(int, i2d_ECDSA_SIG, (const ECDSA_SIG* a, unsigned char** out), (a, out)) \
  X(int, i2d_PrivateKey, (const EVP_PKEY* a, unsigned char** pp), (a, pp))

// The list a function stands in decides which library its first call opens. A name placed in both
// lists would define its forwarder twice and not compile. Some entries are here for OpenSSL's
// header macros and not for direct calls: SSL_set_tlsext_host_name, for one, expands to SSL_ctrl,
// so the entry must name the real function beneath the macro.
#define LIBSSL_FUNCTIONS(X) \
  X(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg)) \
  X(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx)) \
  X(pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX* ctx), (ctx)) \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx)) \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx)) \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx)) \
  X(int, SSL_CTX_load_verify_locations, (SSL_CTX* ctx, const char* CAfile, const char* CApath), (ctx, CAfile, CApath)) \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth)) \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u)) \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx)) \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX* ssl, int idx, void* data), (ssl, idx, data)) \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op)) \
  X(void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback)) \
  X(int, SSL_CTX_use_PrivateKey, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey)) \
  X(int, SSL_CTX_use_certificate, (SSL_CTX* ctx, X509* x), (ctx, x)) \
  X(int, SSL_accept, (SSL* ssl), (ssl)) \
  X(int, SSL_connect, (SSL* ssl), (ssl)) \
  X(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg)) \
  X(void, SSL_free, (SSL* ssl), (ssl)) \
  X(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code)) \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx)) \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ()) \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl)) \
  X(int, SSL_get_verify_mode, (const SSL* s), (s)) \
  X(SSL*, SSL_new, (SSL_CTX* ctx), (ctx)) \
  X(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num)) \
  X(void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio)) \
  X(int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data)) \
  X(void, SSL_set_verify, (SSL* s, int mode, SSL_verify_cb callback), (s, mode, callback)) \
  X(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num)) \
  X(const SSL_METHOD*, TLS_client_method, (), ()) \
  X(const SSL_METHOD*, TLS_method, (), ()) \
  X(const SSL_METHOD*, TLS_server_method, (), ())

namespace orvane::lazyssl {
namespace {

// These two adapters take the four-part entries of the lists and pass on just the name, which is
// what the dynlib macros accept. Parameters and arguments sit in parentheses in the lists so that
// their commas do not split them into further macro arguments.
#define LAZYSSL_POINTER(ret, name, params, args) ORVANE_DYNLIB_POINTER(name)
#define LAZYSSL_BIND(ret, name, params, args) ORVANE_DYNLIB_BIND(name)

// One pointer for each libcrypto function, named exactly like the function, so a forwarder can
// select its member by the same token. EVP_PKEY_Q_keygen is added by hand, here and in bindCrypto,
// because its variable arguments do not fit the list's fixed form; the two additions must stay
// together.
struct CryptoApi {
  LIBCRYPTO_FUNCTIONS(LAZYSSL_POINTER)
  ORVANE_DYNLIB_POINTER(EVP_PKEY_Q_keygen)
};

struct SslApi {
  LIBSSL_FUNCTIONS(LAZYSSL_POINTER)
};

// Each flag is set once, after its library's symbols are bound, and is not cleared again. They are
// separate because one says nothing of the other: a program whose sole call so far was TLS_method
// has ssl_loaded true and crypto_loaded still false.
std::atomic<bool> crypto_loaded{false};
std::atomic<bool> ssl_loaded{false};

// Ends the process when a library or one of its functions cannot be had. It must not return: the
// caller is halfway through initialising the table, and the forwarder waiting for it has no valid
// pointer to call.
[[noreturn]] void Unavailable(const char* file, const std::string& why) {
  // _Exit is not bound to flush stdio buffers, so output the program has already written is pushed
  // out here first; otherwise it could be lost.
  std::fflush(nullptr);
  std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, file, why.c_str());
  // _Exit skips atexit handlers and static destructors. One of those might call a forwarder and so
  // re-enter the table's initialisation, which is still in progress on this thread.
  std::_Exit(127);
}

// The parameter must be called lib and the local table: the bind macro is handed nothing but a
// function name, so it finds both by these names in the scope where it expands. The Result carries
// either the table or the error whose message Opened prints.
errors::Result<CryptoApi> bindCrypto(const dynlib::Library& lib) {
  CryptoApi table;
  LIBCRYPTO_FUNCTIONS(LAZYSSL_BIND)
  ORVANE_DYNLIB_BIND(EVP_PKEY_Q_keygen)
  return table;
}

errors::Result<SslApi> bindSsl(const dynlib::Library& lib) {
  SslApi table;
  LIBSSL_FUNCTIONS(LAZYSSL_BIND)
  return table;
}

// A table, opened by the first call from any thread; the symbols come from
// the opened library's handle, never from this program's own forwarders.
template <class Api, errors::Result<Api> (*Bind)(const dynlib::Library&)>
const Api& Opened(const char* file, std::atomic<bool>& loaded) {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it to
  // finish. Later calls skip the lambda, so file and loaded matter only the first time. Each pair
  // of Api and Bind is its own instantiation with its own statics, which keeps the two libraries'
  // tables apart.
  static const Api api = [&] {
    // Static so that the library object outlives this lambda: the pointers copied into the table
    // lead into the opened library and are used long after the first call returns.
    static const dynlib::Library lib(file);
    auto bound = Bind(lib);
    if (!bound) Unavailable(file, bound.error().Message());
    // Set only after binding succeeded, so a library that failed to load is never reported as
    // loaded.
    loaded = true;
    return *bound;
  }();
  return api;
}

// The number in the file name is part of the library's ABI name. The lists contain functions that
// exist only from OpenSSL 3 on, such as EVP_MD_fetch, so an older libcrypto could not fill this
// table.
const CryptoApi& Crypto() { return Opened<CryptoApi, bindCrypto>("libcrypto.so.3", crypto_loaded); }
const SslApi& Ssl() { return Opened<SslApi, bindSsl>("libssl.so.3", ssl_loaded); }

}  // namespace

// Reads the flag without going through Crypto(), since asking for the table would itself load the
// library and make the answer true.
bool CryptoLoaded() { return crypto_loaded; }
bool SslLoaded() { return ssl_loaded; }

}  // namespace orvane::lazyssl

// For example, the entry for BIO_free becomes a global C function int BIO_free(BIO* a) whose body
// returns Crypto().BIO_free(a). The member access picks the table's pointer, not the forwarder of
// the same name, so the call does not recurse. Entries returning void work too, as C++ lets a void
// function return a void call. Return type and parameters must agree with OpenSSL's own header,
// included above, or the definition conflicts with that declaration.
#define LAZYSSL_FORWARD_CRYPTO(ret, name, params, args) \
  extern "C" ret name params { return ::orvane::lazyssl::Crypto().name args; }
#define LAZYSSL_FORWARD_SSL(ret, name, params, args) \
  extern "C" ret name params { return ::orvane::lazyssl::Ssl().name args; }

LIBCRYPTO_FUNCTIONS(LAZYSSL_FORWARD_CRYPTO)
LIBSSL_FUNCTIONS(LAZYSSL_FORWARD_SSL)

// The one function with a variable argument list. The library reads one
// argument more for the key types that take one: the size in bits (size_t)
// for RSA, the curve's name for EC; none for the others.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  // Fetched before the argument list is opened. If this is the first libcrypto call, the library
  // is loaded here, or the process ends.
  const auto& api = ::orvane::lazyssl::Crypto();
  va_list ap;
  va_start(ap, type);
  EVP_PKEY* key;
  // A va_list cannot be handed on to a function that takes "...", so the extra argument is read by
  // its type and passed again. The comparison ignores case and covers the whole name: "rsa" takes
  // this branch, while "RSA-PSS" goes to the last one and passes no extra argument.
  if (::strcasecmp(type, "RSA") == 0) {
    // The caller must pass a real size_t, because va_arg reads exactly that type: size_t{2048}
    // arrives as 2048, whereas a plain int 2048 does not match.
    key = api.EVP_PKEY_Q_keygen(libctx, propq, type, va_arg(ap, size_t));
  } else if (::strcasecmp(type, "EC") == 0) {
    key = api.EVP_PKEY_Q_keygen(libctx, propq, type, va_arg(ap, char*));
  } else {
    // Nothing is read from the list here, since for these types the caller supplies no further
    // argument and reading one would be undefined.
    key = api.EVP_PKEY_Q_keygen(libctx, propq, type);
  }
  // Every branch leaves through this point, with the key held in a local, because va_end must run
  // in the same function as va_start before it returns.
  va_end(ap);
  return key;
}
