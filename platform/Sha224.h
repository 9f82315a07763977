// SHA-224 (FIPS 180-4) in three steps, over OpenSSL's EVP digest interface.
#pragma once

#include <cstddef>

enum { SHA224_DIGEST_BYTES = 28 };

// Owned by the caller; holds the digest state between init and final.
struct sha224_ctx {
  void* state;  // OpenSSL's EVP_MD_CTX, made by sha224_init, freed by sha224_final
};

// Each returns 1 on success and 0 on failure (out of memory). After a failure
// of init or update, sha224_final still releases the state, returns 0 and
// writes nothing usable.
int sha224_init(sha224_ctx* ctx);
int sha224_update(sha224_ctx* ctx, const void* bytes, size_t count);
// Writes exactly 28 bytes to digest on success and always releases the state.
int sha224_final(sha224_ctx* ctx, unsigned char* digest);
