/*
 * Makes a throwaway certificate authority and a localhost server certificate signed by it, for TLS
 * in tests. Both come from one helper that fills in the certificate, adds its extensions and signs
 * it last. The authority must be made first, as the server certificate takes its issuer name and
 * key identifier from it. The results are written to the given directory, and the server's pair is
 * also returned in memory.
 */
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/fsutil/fsutil.h"
#include "tests/orgserver/crypto.h"
#include "tests/orgserver/orgserver.h"

namespace orvane::orgserver {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// as critical.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for key, named cn, valid from an hour ago for a week, signed
// by issuer_key as issuer (itself when issuer is null).
errors::Result<X509Ptr> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                 std::initializer_list<Extension> extensions) {
  X509Ptr cert(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // Version 2 stands for X.509 v3, as the field counts from zero, and extensions need v3. The
  // chain stops at the first call that fails, and the start an hour back tolerates a clock that
  // runs behind.
  bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
  if (!ok) return errors::Fail(std::string("make certificate ") + cn);
  // A self-signed certificate reads its own subject as the issuer name, so the subject must be set
  // before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return errors::Fail(std::string("make certificate ") + cn);

  X509V3_CTX ctx;
  // The context lets "hash" be computed from the new certificate's public key, and "keyid" be
  // copied from the signer's subject key identifier.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& e : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, e.nid, e.value);
    bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added; freeing null
    // does nothing.
    X509_EXTENSION_free(ext);
    if (!added) return errors::Fail(std::string("certificate extension ") + e.value);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return errors::Fail(std::string("sign certificate ") + cn);
  return cert;
}

}  // namespace

// The authority's private key is not written out, so no further certificate can be issued from the
// files.
errors::Result<TestCa> MakeTestCa(const std::string& dir) {
  auto ca_key = TRY_CTX(NewP256Key(), "test CA");
  auto server_key = TRY_CTX(NewP256Key(), "test CA");
  auto ca = TRY_CTX(makeCert(ca_key.get(), "orgserver test CA", nullptr, ca_key.get(),
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}}),
                    "test CA");
  // Clients match the host against the alternative names, so both the address and the name are
  // listed to let either form of URL verify.
  auto server = TRY_CTX(makeCert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  {NID_authority_key_identifier, "keyid"}}),
                        "test CA");

  TestCa out;
  out.ca_file = dir + "/ca.pem";
  out.cert_file = dir + "/server.pem";
  out.key_file = dir + "/server-key.pem";
  out.server = {CertificatePem(server.get()), PrivateKeyPem(server_key.get())};
  TRY_CTX(fsutil::WriteFile(out.ca_file, CertificatePem(ca.get()), 0644), "test CA");
  TRY_CTX(fsutil::WriteFile(out.cert_file, out.server.cert_pem, 0644), "test CA");
  // The private key is readable by its owner alone, unlike the two certificates.
  TRY_CTX(fsutil::WriteFile(out.key_file, out.server.key_pem, 0600), "test CA");
  return out;
}

}  // namespace orvane::orgserver
