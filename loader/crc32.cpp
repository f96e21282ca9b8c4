// CRC-32 by slicing eight bytes at a time over eight tables built at compile
// time: fast enough to check a few megabytes on every start.
#include "crc32.h"

#include <array>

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

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        // Little-endian words assembled byte by byte: no alignment needed.
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^
            tables[4][lo >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    }
    for (; len > 0; len--, p++)
        c = tables[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return ~c;
}
