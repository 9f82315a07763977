// What password storage takes from OpenSSL: a slow key derivation and
// random bytes for salts.
#pragma once

#include <cstddef>

// PBKDF2-HMAC-SHA256 of the n bytes of pass with the salt, iterations rounds,
// into outLen bytes of out. 1 on success, 0 on failure (out of memory, a
// count below 1).
int KdfPbkdf2Sha256(const char* pass, size_t n, const unsigned char* salt, size_t saltLen,
                    int iterations, unsigned char* out, size_t outLen);

// n bytes from the system's cryptographic random source. 1 or 0.
int KdfRandom(unsigned char* out, size_t n);

// Whether the n bytes at a and b are equal, in a time that depends on n
// alone. 1 or 0.
int KdfSame(const void* a, const void* b, size_t n);
