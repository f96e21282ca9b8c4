// CRC-32 by slicing eight bytes at a time over eight tables built at compile
// time; on x86-64 processors with carry-less multiplication, long runs are
// folded 64 bytes at a time instead (several times faster again). Both give
// the same checksum: fast enough to check a few megabytes on every start.
#include "crc32.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QEV_CRC_FOLDING 1
#endif

namespace {

using tables_t = std::array<std::array<uint32_t, 256>, 8>;

constexpr tables_t make_tables()
{
    tables_t t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
        for (int s = 1; s < 8; s++)
            t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xff];
    return t;
}

constexpr tables_t tables = make_tables();

// The inverted register `c` continued over `len` bytes by the tables.
uint32_t by_tables(uint32_t c, const unsigned char *p, size_t len)
{
    for (; len >= 8; len -= 8, p += 8) {
        // Little-endian words assembled byte by byte: no alignment needed.
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^
            tables[4][lo >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    }
    for (; len > 0; len--, p++)
        c = tables[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return c;
}

#ifdef QEV_CRC_FOLDING
#define QEV_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

QEV_FOLDING_TARGET inline __m128i load(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// `acc` multiplied forward by the constants in `k` and added to `next`.
QEV_FOLDING_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// Folding by carry-less multiplication (the reflected polynomial's constants
// x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32) and x^64 mod P, then a
// Barrett reduction by P and floor(x^64 / P)). The inverted register `c`
// continued over `len` bytes; `len` is at least 64 and a multiple of 16.
QEV_FOLDING_TARGET uint32_t by_folding(uint32_t c, const unsigned char *p, size_t len)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    p += 64;
    len -= 64;
    for (; len >= 64; len -= 64, p += 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    // Four lanes into one, then the remaining blocks of 16.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = fold(fold(fold(x1, k, x2), k, x3), k, x4);
    for (; len >= 16; len -= 16, p += 16)
        x1 = fold(x1, k, load(p));

    // 128 bits to 64, to 32, then the remainder by P.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2, k, 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Two tests of a word that the runtime filled in at start-up (no guarded
// static: the front-end links no C++ runtime).
bool folding_available()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~crc;
#ifdef QEV_CRC_FOLDING
    if (len >= 256 && folding_available()) {
        size_t run = len & ~static_cast<size_t>(15);
        c = by_folding(c, p, run);
        p += run;
        len -= run;
    }
#endif
    return ~by_tables(c, p, len);
}

#ifdef QEV_CRC_FOLDING
uint32_t crc32_update_by_tables(uint32_t crc, const void *data, size_t len)
{
    return ~by_tables(~crc, static_cast<const unsigned char *>(data), len);
}
#endif
