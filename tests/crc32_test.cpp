// The checksum of the records and runtime files: the folding path on
// processors that have it agrees with the tables for every length and
// starting address (the known values and pieces are tested with the
// runtime files).
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

std::vector<unsigned char> noise(size_t n)
{
    std::vector<unsigned char> bytes(n);
    uint32_t x = 2463534242u;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

TEST(Crc32, FoldingAgreesWithTables)
{
    const auto bytes = noise(70000);
    for (size_t offset : {0, 1, 7, 8, 15}) {
        for (size_t len : {0, 1, 63, 64, 255, 256, 257, 271, 272, 319, 320, 1000, 4096, 65536, 69000}) {
            const unsigned char *p = bytes.data() + offset;
            EXPECT_EQ(crc32_update(0x5a5a5a5au, p, len), crc32_update_by_tables(0x5a5a5a5au, p, len))
                << "offset " << offset << ", length " << len;
        }
    }
}
} // namespace
#endif
