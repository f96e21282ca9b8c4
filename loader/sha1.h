// SHA-1 (FIPS 180-4).
#pragma once
#include <cstddef>
#include <cstdint>

struct qev_sha1 {
    uint32_t h[5];
    uint64_t length;        // bytes hashed so far
    unsigned char block[64];
    size_t used;            // bytes waiting in `block`
};

void sha1_init(qev_sha1 *ctx);
void sha1_update(qev_sha1 *ctx, const void *data, size_t len);
void sha1_final(qev_sha1 *ctx, unsigned char digest[20]);
// 40 lowercase hexadecimal digits and a NUL.
void sha1_hex(const unsigned char digest[20], char out[41]);
