// SHA-1 against the FIPS 180 examples and against sha1sum.
#include "sha1.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using qev_test::TempDir;

namespace {

// Hashes data in updates of at most piece bytes, the last one shorter if need be. piece must not
// be zero, or the loop would never advance. Empty data makes no update call at all, so init is
// followed directly by final.
std::string hex_of(const std::string &data, size_t piece)
{
    qev_sha1 ctx;
    sha1_init(&ctx);
    for (size_t at = 0; at < data.size(); at += piece)
        sha1_update(&ctx, data.data() + at, std::min(piece, data.size() - at));
    unsigned char digest[20];
    sha1_final(&ctx, digest);
    // Forty hex digits and the terminating NUL that the conversion to std::string relies on.
    char hex[41];
    sha1_hex(digest, hex);
    return hex;
}

struct Vector {
    const char *label;
    std::string message;
    const char *digest;
};

class Sha1Vectors : public testing::TestWithParam<Vector> {};

TEST_P(Sha1Vectors, MatchesInAnyPieces)
{
    const Vector &v = GetParam();
    // The first size takes every message below in a single update; 63 and 64 sit on either side of
    // SHA-1's 64-byte block.
    for (size_t piece : {size_t(1000000), size_t(1), size_t(63), size_t(64), size_t(1000)}) {
        // Spares the million-byte message a million one-byte updates.
        if (piece == 1 && v.message.size() > 10000)
            continue;
        EXPECT_EQ(hex_of(v.message, piece), v.digest) << "pieces of " << piece;
    }
}

// The label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Fips, Sha1Vectors,
    testing::Values(
        Vector{"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        Vector{"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        Vector{"bits448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        Vector{"bits896",
               "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqk"
               "lmnopqrlmnopqrsmnopqrstnopqrstu",
               "a49b2446a02c645bf419f995b67091253a04a259"},
        Vector{"million_a", std::string(1000000, 'a'),
               "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Sha1, MatchesSha1sumAroundThePaddingBoundaries)
{
    TempDir tmp;
    // Padding adds at least 9 bytes: 55 + 9 fills one block exactly, while 56 spills into a
    // second; 119 and 120 do the same one block later.
    for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
        std::string data = qev_test::pseudo_random_bytes(len, static_cast<uint32_t>(len));
        std::string path = tmp / "f";
        qev_test::write_file(path, data);
        // Since 7 does not divide 64, the tenth piece starts at byte 63 and straddles the block
        // boundary in the longer inputs.
        EXPECT_EQ(hex_of(data, 7), qev_test::sha1sum_of(path)) << len;
    }
}

TEST(Sha1, MatchesSha1sumOnAFileOfSeveralMebibytes)
{
    TempDir tmp;
    std::string data = qev_test::pseudo_random_bytes(5 * 1024 * 1024 + 17);
    std::string path = tmp / "big";
    qev_test::write_file(path, data);
    std::string expected = qev_test::sha1sum_of(path);
    // Stops here if sha1sum gave no full digest, before the comparisons could mislead.
    ASSERT_EQ(expected.size(), 40u);
    // 32768 is 512 whole blocks, leaving a last piece of 17 bytes; 100003 leaves 35 bytes over, so
    // later updates start mid-block.
    EXPECT_EQ(hex_of(data, 32768), expected);
    EXPECT_EQ(hex_of(data, 100003), expected);
}

} // namespace
