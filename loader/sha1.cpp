// SHA-1 (FIPS 180-4): 512-bit blocks, big-endian words, 80 rounds.
#include "sha1.h"

#include <cstring>

namespace {

// Computes the SHA-1 digest of a message that may arrive in pieces, and writes a digest as text.
// The calls go sha1_init, then sha1_update as often as needed, then sha1_final; they share the
// chaining words, the byte count and the partly filled block of the context. Every 64 bytes pass
// through compress, and sha1_final pads the rest and writes the digest.
uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t h[5], const unsigned char block[64])
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 |
               uint32_t(block[4 * t + 2]) << 8 | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 80; t++)
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // The new value is computed from all five old words, so it must come before the shifts
        // below.
        uint32_t temp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1_init(qev_sha1 *ctx)
{
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xefcdab89;
    ctx->h[2] = 0x98badcfe;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xc3d2e1f0;
    ctx->length = 0;
    ctx->used = 0;
}

void sha1_update(qev_sha1 *ctx, const void *data, size_t len)
{
    // Returning here keeps an empty piece, which may come with a null pointer, away from memcpy.
    if (len == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    ctx->length += len;
    if (ctx->used) {
        size_t take = 64 - ctx->used < len ? 64 - ctx->used : len;
        std::memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        len -= take;
        if (ctx->used < 64)
            return;
        compress(ctx->h, ctx->block);
        ctx->used = 0;
    }
    for (; len >= 64; p += 64, len -= 64)
        compress(ctx->h, p);
    // Fewer than 64 bytes are left here, so the block has room for the 0x80 byte that sha1_final
    // appends.
    std::memcpy(ctx->block, p, len);
    ctx->used = len;
}

void sha1_final(qev_sha1 *ctx, unsigned char digest[20])
{
    uint64_t bits = ctx->length * 8;
    ctx->block[ctx->used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, used is now 56 and one block is
    // enough; with 56 it is 57, and the length moves to a second block.
    if (ctx->used > 56) {
        std::memset(ctx->block + ctx->used, 0, 64 - ctx->used);
        compress(ctx->h, ctx->block);
        ctx->used = 0;
    }
    std::memset(ctx->block + ctx->used, 0, 56 - ctx->used);
    for (int i = 0; i < 8; i++)
        ctx->block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(ctx->h, ctx->block);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = static_cast<unsigned char>(ctx->h[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(ctx->h[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(ctx->h[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(ctx->h[i]);
    }
}

void sha1_hex(const unsigned char digest[20], char out[41])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 20; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[40] = '\0';
}
