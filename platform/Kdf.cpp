/*
 * Wraps OpenSSL calls, turning their results into plain 1 or 0.
 */
#include "Kdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

int KdfPbkdf2Sha256(const char* pass, size_t n, const unsigned char* salt, size_t saltLen,
                    int iterations, unsigned char* out, size_t outLen) {
  // The casts below need this: a 64-bit length of 4294967297 would become 1.
  if (iterations < 1 || n > INT_MAX || saltLen > INT_MAX || outLen > INT_MAX) return 0;
  return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(n), salt, static_cast<int>(saltLen), iterations,
                           EVP_sha256(), static_cast<int>(outLen), out) == 1
             ? 1
             : 0;
}

int KdfRandom(unsigned char* out, size_t n) {
  // RAND_bytes can also return -1, so only 1 counts as success.
  return n <= INT_MAX && RAND_bytes(out, static_cast<int>(n)) == 1 ? 1 : 0;
}

int KdfSame(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0 ? 1 : 0; }
