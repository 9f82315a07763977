// SHA-224 over OpenSSL's EVP digest interface. The context's state pointer is
// the EVP_MD_CTX; a failed step frees it at once and leaves the pointer null,
// which is how update and final learn that the digest is already lost.
#include "Sha224.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// The digest's implementation, looked up once: OpenSSL 3 would otherwise
// fetch it from its provider tables at every init. Kept for the process's
// life; null when the lookup failed, and EVP_sha224() is used instead.
const EVP_MD* Sha224() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA224", nullptr);
  return fetched ? fetched : EVP_sha224();
}

EVP_MD_CTX* State(sha224_ctx* ctx) { return static_cast<EVP_MD_CTX*>(ctx->state); }

void Release(sha224_ctx* ctx) {
  EVP_MD_CTX_free(State(ctx));
  ctx->state = nullptr;
}

}  // namespace

int sha224_init(sha224_ctx* ctx) {
  if (!ctx) return 0;
  ctx->state = EVP_MD_CTX_new();
  if (!ctx->state) return 0;
  if (EVP_DigestInit_ex(State(ctx), Sha224(), nullptr) != 1) {
    Release(ctx);
    return 0;
  }
  return 1;
}

int sha224_update(sha224_ctx* ctx, const void* bytes, size_t count) {
  if (!ctx || !ctx->state) return 0;
  if (count == 0) return 1;
  if (!bytes || EVP_DigestUpdate(State(ctx), bytes, count) != 1) {
    Release(ctx);
    return 0;
  }
  return 1;
}

int sha224_final(sha224_ctx* ctx, unsigned char* digest) {
  if (!ctx || !ctx->state) return 0;
  // OpenSSL writes the digest's full size; finishing into a buffer of the
  // largest size keeps the caller's 28 bytes safe whatever it reports.
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_DigestFinal_ex(State(ctx), full, &size) == 1 && size == SHA224_DIGEST_BYTES;
  Release(ctx);
  if (!ok || !digest) return 0;
  memcpy(digest, full, SHA224_DIGEST_BYTES);
  return 1;
}
