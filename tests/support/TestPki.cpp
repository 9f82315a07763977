/*
 * Builds two self-signed authorities and issues seven leaf certificates from them, writing the
 * certificates and the leaf keys as PEM files. The constructor runs one chain of steps joined by
 * &&: each authority must exist before Issue signs with it, and the first failure skips the rest
 * and leaves ok() false. The authorities' private keys stay in memory and go when the constructor
 * returns, so nothing more can be issued from them afterwards.
 */
#include "TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context lets values such as "hash" and "keyid" be worked out from the subject and issuer
// certificates. X509_add_ext stores a copy, so ext is freed here whether or not adding worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, signed by issuerKey (and issuer's name;
// self-signed when issuer is null), valid from fromDays to toDays from now.
// sans: a subjectAltName value, or null; ca: a certificate authority.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long fromDays,
                 long toDays, const char* sans, bool ca, long serial) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return cert;
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Offsets are in seconds from now: fromDays -30 and toDays -1 give a span that ended 86400
  // seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(c), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), toDays * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  bool ok = AddExtension(c, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) ok = ok && AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key set above. "keyid" below copies this value from the issuer, so
  // authorities need it too.
  ok = ok && AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && AddExtension(c, signer, NID_authority_key_identifier, "keyid");
  if (sans) ok = ok && AddExtension(c, signer, NID_subject_alt_name, sans);
  // Signing comes last because the signature covers every field and extension set before it.
  if (!ok || X509_sign(c, issuerKey, EVP_sha256()) == 0) cert.reset();
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs even after a failed write, and its result counts because buffered bytes may fail
  // only when flushed.
  return fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  // No cipher and no passphrase: the key is stored unencrypted and loads without a prompt.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(f) == 0 && ok;
}

struct Authority {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

bool MakeAuthority(const std::string& path, const char* cn, Authority* a) {
  a->key = MakeKey();
  if (!a->key) return false;
  a->cert = MakeCert(a->key.get(), cn, nullptr, a->key.get(), -1, 365, nullptr, true, 1);
  return a->cert && WriteCert(path, a->cert.get());
}

bool Issue(const TempDir& dir, const std::string& name, const Authority& by, const char* cn,
           long fromDays, long toDays, const char* sans, long serial, CertFiles* out) {
  KeyPtr key = MakeKey();
  if (!key) return false;
  CertPtr cert =
      MakeCert(key.get(), cn, by.cert.get(), by.key.get(), fromDays, toDays, sans, false, serial);
  // The paths are filled in before cert is checked, so they can name files that were not written.
  out->cert = dir.File(name + ".pem");
  out->key = dir.File(name + ".key");
  return cert && WriteCert(out->cert, cert.get()) && WriteKey(out->key, key.get());
}

}  // namespace

TestPki::TestPki(const TempDir& dir) {
  if (!dir.ok()) return;
  constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";
  Authority ca;
  Authority other;
  caCert = dir.File("ca.pem");
  otherCa = dir.File("other-ca.pem");
  // Serials differ under each authority, as issuer and serial together identify a certificate: ca
  // has 1 itself and issues 2 to 6.
  ok_ = MakeAuthority(caCert, "Vornhold test CA", &ca) &&
        MakeAuthority(otherCa, "Somebody else's CA", &other) &&
        Issue(dir, "server", ca, "localhost", -1, 30, kLocal, 2, &server) &&
        Issue(dir, "client", ca, "test client", -1, 30, nullptr, 3, &client) &&
        Issue(dir, "expired", ca, "localhost", -30, -1, kLocal, 4, &expired) &&
        Issue(dir, "wrong-host", ca, "elsewhere.invalid", -1, 30, "DNS:elsewhere.invalid", 5,
              &wrongHost) &&
        Issue(dir, "renewed", ca, "localhost renewed", -1, 60, kLocal, 6, &renewed) &&
        Issue(dir, "stranger-server", other, "localhost", -1, 30, kLocal, 7, &strangerServer) &&
        Issue(dir, "stranger-client", other, "stranger", -1, 30, nullptr, 8, &strangerClient);
}

std::string CertCommonName(const std::string& pemPath) {
  FILE* f = fopen(pemPath.c_str(), "r");
  if (!f) return "";
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  fclose(f);
  if (!cert) return "";
  // Without a common name the buffer stays empty and the result is ""; a name over 255 bytes is
  // cut.
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  return cn;
}
