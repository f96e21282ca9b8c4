// The runtime files: the generated embedded file tables, and creation,
// writing and publication under the final name.
#include "runtime_files.h"
#include "crc32.h"
#include "private_dir.h"
#include "qev_test_support.h"
#include "sys_override.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Names in `dir`, sorted.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A table of three chunks over a fixed text: 30,000 + 30,000 + 5 bytes.
struct SmallTable {
    std::string text;
    qev_chunk table[4];
    SmallTable() : text(60005, 'x')
    {
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 23);
        auto *p = reinterpret_cast<const unsigned char *>(text.data());
        table[0] = {30000, p};
        table[1] = {30000, p + 30000};
        table[2] = {5, p + 60000};
        table[3] = {0, nullptr};
    }
    uint32_t size() const { return static_cast<uint32_t>(text.size()); }
};

class RuntimeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        dir = scratch.path();
        final_path = dir + "/lib.so";
        dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
    }
    void TearDown() override
    {
        if (dir_fd >= 0)
            ::close(dir_fd);
    }

    qev_test::TempDir scratch;

    // The whole sequence as the launcher runs it: 0, -2, or -1.
    int install(const char *name = "lib.so")
    {
        char *path = nullptr, *tmp = nullptr;
        int fd = create_runtime_file("prog", dir_fd, dir.c_str(), name, small.size(), &path, &tmp);
        int rc = fd < 0 ? fd : 0;
        if (fd >= 0) {
            rc = write_runtime_file(fd, small.table);
            close(fd);
            rc = rc == 0 ? publish_runtime_file("prog", dir_fd, tmp, name, path) : (unlinkat(dir_fd, tmp, 0), -1);
        }
        std::free(path);
        std::free(tmp);
        return rc;
    }

    std::string dir, final_path;
    int dir_fd = -1;
    SmallTable small;
};

// What is found under the final name before a start, and what the start
// does with it.
struct Found {
    const char *label;
    void (*make)(const std::string &dir, const std::string &path, uint32_t size);
    int result;       // of the creation: -2 (kept) or 0 (written)
};

class RuntimeFilesFound : public RuntimeFiles, public ::testing::WithParamInterface<Found> {};

TEST_P(RuntimeFilesFound, KeptOrReplacedWhole)
{
    GetParam().make(dir, final_path, small.size());
    std::string before = fs::is_regular_file(fs::symlink_status(final_path)) ? qev_test::read_file(final_path) : "";

    EXPECT_EQ(install(), GetParam().result);

    struct stat st;
    ASSERT_EQ(lstat(final_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (GetParam().result == -2) {
        EXPECT_EQ(qev_test::read_file(final_path), before);   // contents are not compared
    } else {
        EXPECT_EQ(qev_test::read_file(final_path), small.text);
    }
    // No temporary file of this start is left behind.
    for (const std::string &name : listing(dir))
        EXPECT_EQ(name.find(".tmp-" + std::to_string(getpid()) + "-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    States, RuntimeFilesFound,
    ::testing::Values(
        Found{"Absent", [](const std::string &, const std::string &, uint32_t) {}, 0},
        Found{"SameSizeOtherBytes",
              [](const std::string &, const std::string &p, uint32_t n) { qev_test::write_file(p, std::string(n, '?')); }, -2},
        Found{"Short", [](const std::string &, const std::string &p, uint32_t) { qev_test::write_file(p, std::string(1000, 's')); },
              0},
        Found{"Long",
              [](const std::string &, const std::string &p, uint32_t n) { qev_test::write_file(p, std::string(n + 1, 'l')); }, 0},
        Found{"Empty", [](const std::string &, const std::string &p, uint32_t) { qev_test::write_file(p, ""); }, 0},
        // A link to a file of the right size is not accepted, and the file
        // it points to is left alone.
        Found{"SymlinkToFullFile",
              [](const std::string &d, const std::string &p, uint32_t n) {
                  qev_test::write_file(d + "/elsewhere", std::string(n, 'e'));
                  fs::create_symlink(d + "/elsewhere", p);
              },
              0},
        Found{"DanglingSymlink",
              [](const std::string &d, const std::string &p, uint32_t) { fs::create_symlink(d + "/nowhere", p); },
              0},
        // A leftover of a start that was killed while writing.
        Found{"LeftoverTemporary",
              [](const std::string &d, const std::string &, uint32_t) { qev_test::write_file(d + "/.tmp-1-1", "part"); }, 0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(RuntimeFiles, SymlinkTargetIsNotTouched)
{
    std::string target = dir + "/elsewhere";
    qev_test::write_file(target, "precious");
    fs::create_symlink(target, final_path);
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(qev_test::read_file(target), "precious");
    EXPECT_EQ(qev_test::read_file(final_path), small.text);
}

// The temporary name does not grow with the final name: a final name of the
// most bytes a directory entry may hold (a launcher named so) is written like
// any other.
TEST_F(RuntimeFiles, LongestFinalName)
{
    std::string name(255, 'n');
    EXPECT_EQ(install(name.c_str()), 0);
    EXPECT_EQ(listing(dir), std::vector<std::string>{name});
    EXPECT_EQ(qev_test::read_file(dir + "/" + name), small.text);
}

// Two starts that both find the file missing: both write a temporary file
// before either renames; both succeed and the file is whole.
TEST_F(RuntimeFiles, RacingStartsBothSucceed)
{
    SysOverride guard;
    static std::barrier<> *both;
    std::barrier<> sync(2);
    both = &sync;
    static int (*real_renameat)(int, const char *, int, const char *);
    real_renameat = qev_sys.renameat;
    qev_sys.renameat = [](int fromfd, const char *from, int tofd, const char *to) {
        both->arrive_and_wait();
        return real_renameat(fromfd, from, tofd, to);
    };
    int results[2] = {1, 1};
    std::thread a([&] { results[0] = install(); });
    std::thread b([&] { results[1] = install(); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(qev_test::read_file(final_path), small.text);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"lib.so"});
}

// A temporary name left by an earlier process with our id is skipped.
TEST_F(RuntimeFiles, TemporaryNameClashTakesTheNextName)
{
    SysOverride guard;
    static int (*real_openat)(int, const char *, int, mode_t);
    static int calls;
    real_openat = qev_sys.openat;
    calls = 0;
    qev_sys.openat = [](int d, const char *p, int f, mode_t m) {
        if (++calls == 1) {
            errno = EEXIST;
            return -1;
        }
        return real_openat(d, p, f, m);
    };
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(qev_test::read_file(final_path), small.text);
}

// One write call per chunk, and nothing after a short one, which (without
// an error of its own) means no room; a short write leaves nothing under
// the final name.
TEST_F(RuntimeFiles, ShortWriteStopsAtOnce)
{
    SysOverride guard;
    static int calls;
    calls = 0;
    qev_sys.write = [](int fd, const void *p, size_t n) -> ssize_t {
        if (++calls == 2) {
            errno = 0;
            return static_cast<ssize_t>(n / 2);
        }
        return ::write(fd, p, n);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(install(), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(listing(dir).empty());
}

TEST_F(RuntimeFiles, WholeTableIsWrittenOneCallPerChunk)
{
    SysOverride guard;
    static std::vector<size_t> lengths;
    lengths.clear();
    qev_sys.write = [](int fd, const void *p, size_t n) -> ssize_t {
        lengths.push_back(n);
        return ::write(fd, p, n);
    };
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(lengths, (std::vector<size_t>{30000, 30000, 5}));
}

// Failures that print the creation message: the final path and the error.
struct Failure {
    const char *label;
    void (*inject)();
    const char *subdir;   // directory below the test directory ("" for itself)
    int err;
};

class RuntimeFilesFailure : public RuntimeFiles, public ::testing::WithParamInterface<Failure> {};

TEST_P(RuntimeFilesFailure, ReportsTheFinalPathAndError)
{
    SysOverride guard;
    GetParam().inject();
    std::string where = dir + GetParam().subdir;
    int where_fd = dir_fd;
    if (where != dir) {
        // Opened, then removed before the file is made.
        fs::create_directory(where);
        where_fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(where_fd, 0);
        fs::remove(where);
    }
    char *path = nullptr, *tmp = nullptr;
    testing::internal::CaptureStderr();
    int fd = create_runtime_file("prog", where_fd, where.c_str(), "lib.so", small.size(), &path, &tmp);
    int rc = fd;
    if (fd >= 0) {
        EXPECT_EQ(write_runtime_file(fd, small.table), 0);
        close(fd);
        rc = publish_runtime_file("prog", where_fd, tmp, "lib.so", path);
    }
    if (where_fd != dir_fd)
        ::close(where_fd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "prog: creation of " + where + "/lib.so failed (errno=" + std::to_string(GetParam().err) + ")\n");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), where + "/lib.so");
    EXPECT_TRUE(listing(dir).empty());   // neither the file nor a temporary one
    std::free(path);
    std::free(tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeFilesFailure,
    ::testing::Values(
        Failure{"OpenDenied",
                [] {
                    qev_sys.openat = [](int, const char *, int, mode_t) {
                        errno = EACCES;
                        return -1;
                    };
                },
                "", EACCES},
        Failure{"DirectoryRemovedMeanwhile", [] {}, "/removed", ENOENT},
        Failure{"RenameFails",
                [] {
                    qev_sys.renameat = [](int, const char *, int, const char *) {
                        errno = EXDEV;
                        return -1;
                    };
                },
                "", EXDEV},
        Failure{"TemporaryNamesExhausted",
                [] {
                    qev_sys.openat = [](int, const char *, int, mode_t) {
                        errno = EEXIST;
                        return -1;
                    };
                },
                "", EEXIST}),
    [](const auto &info) { return std::string(info.param.label); });

// The launcher's sequence with the check before publication: bytes that
// match the checksum recorded at build time are published; bytes that do
// not (the program file was damaged after the build) are refused with one
// line, and neither the file nor its temporary copy is left.
TEST_F(RuntimeFiles, OnlyBytesMatchingTheirChecksumArePublished)
{
    const uint32_t good = crc32_update(0, small.text.data(), small.text.size());
    struct Case {
        uint32_t recorded;
        int result;
        const char *err;
    } cases[] = {
        {good, 0, ""},
        {good ^ 0x00010000u, -1,
         "prog: this program file is damaged (its embedded libperl.so does not match its checksum); "
         "build or download it again\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        fs::remove(final_path);
        char *path = nullptr, *tmp = nullptr;
        int fd = create_runtime_file("prog", dir_fd, dir.c_str(), "lib.so", small.size(), &path, &tmp);
        ASSERT_GE(fd, 0);
        uint32_t written = 0;
        EXPECT_EQ(write_runtime_file(fd, small.table, &written), 0);
        EXPECT_EQ(written, good);
        close(fd);
        testing::internal::CaptureStderr();
        int rc = verify_runtime_file("prog", "libperl.so", c.recorded, written, dir_fd, tmp);
        if (rc == 0)
            rc = publish_runtime_file("prog", dir_fd, tmp, "lib.so", path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(listing(dir), rc == 0 ? std::vector<std::string>{"lib.so"} : std::vector<std::string>{});
        std::free(path);
        std::free(tmp);
    }
}

// A slot that a packer filled after the build counts as the blanks it was:
// the checksum still holds. A change next to it does not.
TEST_F(RuntimeFiles, FilledSlotsCountAsBuilt)
{
    // A slot of 15 blanks across the boundary of the first two chunks.
    std::string built = small.text;
    built.replace(29990, 15, std::string(15, ' '));
    const uint32_t recorded = crc32_update(0, built.data(), built.size());
    const uint32_t slots[] = {29990, 15, 0, 0};
    struct Case {
        const char *label;
        size_t at;
        std::string bytes;
        bool holds;
    } cases[] = {
        {"blank", 29990, std::string(15, ' '), true},
        {"filled", 29990, "QEV_CLEAN=1    ", true},
        {"byte before", 29989, "!", false},
        {"byte after", 30005, "!", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = built;
        text.replace(c.at, c.bytes.size(), c.bytes);
        auto *p = reinterpret_cast<const unsigned char *>(text.data());
        const qev_chunk table[] = {{30000, p}, {30000, p + 30000}, {5, p + 60000}, {0, nullptr}};
        int fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        uint32_t written = 0;
        EXPECT_EQ(write_runtime_file(fd, table, &written, slots), 0);
        close(fd);
        EXPECT_EQ(written == recorded, c.holds);
        EXPECT_EQ(qev_test::read_file(dir + "/out"), text);   // written as it is
    }
}

// A row over a zstd frame made here: the frame in chunks of the embedded
// size, the file's size and checksum (slots as blanks), and its slots.
struct FrameRow {
    std::string frame;
    std::vector<qev_chunk> table;
    uint32_t slots[4] = {0, 0, 0, 0};
    const unsigned char *copies[2] = {nullptr, nullptr};
    qev_runtime_row row[2] = {};

    FrameRow(const std::string &text, std::string stored, const char *name = "lib.so") : frame(std::move(stored))
    {
        for (size_t at = 0; at < frame.size(); at += QEV_CHUNK_SIZE)
            table.push_back({static_cast<uint32_t>(std::min<size_t>(QEV_CHUNK_SIZE, frame.size() - at)),
                             reinterpret_cast<const unsigned char *>(frame.data()) + at});
        table.push_back({0, nullptr});
        row[0] = {name, static_cast<uint32_t>(text.size()), crc32_update(0, text.data(), text.size()), slots,
                  table.data(), copies};
    }
};

// Bytes that compress to several chunks and take several pieces to write.
std::string varied_text(size_t size)
{
    std::string text(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        text[i] = static_cast<char>(i % 7 == 0 ? (x >> 16) & 0xff : 'a' + (x >> 24) % 4);
    }
    return text;
}

// A frame of `text` as the build makes it (one frame with its size and
// checksum) with the window `window_log`.
std::string frame_of(const std::string &text, int window_log = 20)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(c);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The frames are written out whole, a piece at a time, and a frame that
// does not give the recorded file is told apart: undecodable, of another
// size, cut short, with bytes after it, or asking for a larger window than
// the build uses (which would cost its memory).
TEST_F(RuntimeFiles, CompressedFramesAreWrittenWholeOrRefused)
{
    const std::string text = varied_text(300000);
    const std::string good = frame_of(text);
    ASSERT_GT(good.size(), size_t{2 * QEV_CHUNK_SIZE});
    const std::string big = varied_text(3 << 20);
    struct Case {
        const char *label;
        std::string plain, frame;
        int64_t size_change;
        bool whole;
    } cases[] = {
        {"intact", text, good, 0, true},
        {"a byte changed", text, std::string(good).replace(good.size() / 2, 1, 1, good[good.size() / 2] ^ 0x55), 0, false},
        {"cut short", text, good.substr(0, good.size() - 7), 0, false},
        {"cut at a chunk's end", text, good.substr(0, QEV_CHUNK_SIZE), 0, false},
        {"bytes after it", text, good + good, 0, false},
        {"one byte more recorded", text, good, 1, false},
        {"one byte less recorded", text, good, -1, false},
        {"not a frame", text, std::string(5000, 'z'), 0, false},
        {"empty", text, "", 0, false},
        {"a window of 4 MiB", big, frame_of(big, 22), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FrameRow r(c.plain, c.frame);
        r.row[0].expected = static_cast<uint32_t>(c.plain.size() + c.size_change);
        int fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        uint32_t written = 0;
        int rc = write_compressed_runtime_file(fd, r.row, &written);
        close(fd);
        if (c.whole) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(written, r.row[0].crc32);
            EXPECT_TRUE(qev_test::read_file(dir + "/out") == c.plain);
        }
        else {
            EXPECT_TRUE(rc == 1 || (rc == 0 && written != r.row[0].crc32)) << rc;
        }
    }
}

// A slot of a compressed file is written from its copy in the launcher's
// data, wherever the pieces split it; the checksum reads it as blanks.
TEST_F(RuntimeFiles, CompressedSlotsAreWrittenFromTheirCopies)
{
    std::string text = varied_text(300000);
    // Across the end of the first piece the decoder gives.
    const size_t at = 128 * 1024 - 5;
    text.replace(at - 17, 32, "__ENV_QEV_CLEAN__" + std::string(15, ' '));
    for (const char *copy : {"               ", "QEV_CLEAN=1    "}) {
        SCOPED_TRACE(copy);
        FrameRow r(text, frame_of(text));
        r.slots[0] = at;
        r.slots[1] = 15;
        r.copies[0] = reinterpret_cast<const unsigned char *>(copy);
        int fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        uint32_t written = 0;
        EXPECT_EQ(write_compressed_runtime_file(fd, r.row, &written), 0);
        close(fd);
        EXPECT_EQ(written, r.row[0].crc32);
        EXPECT_TRUE(qev_test::read_file(dir + "/out") == std::string(text).replace(at, 15, copy));
    }
}

// A damaged frame among the rows: the launcher's one line, status for the
// caller, and neither the file nor its temporary copy left; the rows before
// it stay published. A failed write or allocation is a creation failure.
TEST_F(RuntimeFiles, DamagedFrameGivesTheDamageLine)
{
    const std::string text = varied_text(100000);
    const std::string good = frame_of(text);
    FrameRow first(text, good, nullptr);
    FrameRow damaged(text, std::string(good).replace(good.size() - 3, 1, 1, good[good.size() - 3] ^ 0x01),
                     "libperl.so.5.36");
    const qev_runtime_row rows[] = {first.row[0], damaged.row[0], {nullptr, 0, 0, nullptr, nullptr, nullptr}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_runtime_files("prog", dir_fd, dir.c_str(), "self", rows), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: this program file is damaged (its embedded libperl.so.5.36 does not match its checksum); "
              "build or download it again\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"self"});

    struct Failure {
        const char *label;
        void (*inject)();
        int err;
    } failures[] = {
        {"no room", [] { qev_sys.write = [](int, const void *, size_t n) -> ssize_t { return n / 2; }; }, ENOSPC},
        // (The decoder's allocations, not the names': those are small.)
        {"no memory", [] { qev_sys.malloc = [](size_t n) { return n < 65536 ? std::malloc(n) : nullptr; }; }, ENOMEM},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.label);
        SysOverride guard;
        f.inject();
        const qev_runtime_row one[] = {first.row[0], {nullptr, 0, 0, nullptr, nullptr, nullptr}};
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_runtime_files("prog", dir_fd, dir.c_str(), "other", one), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: creation of " + dir + "/other failed (errno=" +
                                                              std::to_string(f.err) + ": " + std::strerror(f.err) + ")\n");
        EXPECT_EQ(listing(dir), std::vector<std::string>{"self"});
    }
}

// The removal of refused bytes goes through the platform layer.
TEST_F(RuntimeFiles, RefusedBytesAreRemovedThroughThePlatformLayer)
{
    SysOverride guard;
    static std::vector<std::string> removed;
    removed.clear();
    qev_sys.unlinkat = [](int d, const char *p, int flags) {
        removed.emplace_back(p);
        return ::unlinkat(d, p, flags);
    };
    qev_test::write_file(dir + "/.tmp-x", "bytes");
    testing::internal::CaptureStderr();
    EXPECT_EQ(verify_runtime_file("prog", "front-end", 1, 2, dir_fd, ".tmp-x"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(removed, std::vector<std::string>{".tmp-x"});
    EXPECT_TRUE(listing(dir).empty());
}

// CRC-32 of the zip format, whole and in pieces of any size.
TEST(Crc32, KnownValuesInAnyPieces)
{
    EXPECT_EQ(crc32_update(0, "", 0), 0u);
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    std::string text(100003, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7 + i / 251);
    uint32_t whole = crc32_update(0, text.data(), text.size());
    for (size_t piece : {size_t(1), size_t(7), size_t(8), size_t(4096)}) {
        uint32_t crc = 0;
        for (size_t at = 0; at < text.size(); at += piece)
            crc = crc32_update(crc, text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(crc, whole) << piece;
    }
}

// A directory in the way of the final name cannot be replaced.
TEST_F(RuntimeFiles, DirectoryInTheWayFails)
{
    fs::create_directory(final_path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(install(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: creation of " + final_path + " failed (errno=" + std::to_string(EISDIR) + ")\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"lib.so"});
}

// Every row of the table, as the launcher writes them: the first one's path
// comes back, every file is whole and runnable by its name whatever the
// umask, and a second start writes nothing.
TEST_F(RuntimeFiles, WritingEveryRow)
{
    mode_t umask_before = ::umask(077);
    char *child = write_runtime_files("prog", dir_fd, dir.c_str(), "self");
    ::umask(umask_before);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(std::string(child), dir + "/self");
    std::free(child);
    const std::pair<std::string, std::string> files[] = {{"self", QEV_TEST_CHILD},
                                                         {QEV_LIBPERL_SONAME, QEV_LIBPERL_FILE},
                                                         {QEV_LIBCRYPT_SONAME, QEV_LIBCRYPT_FILE},
                                                         {"two-chunks", QEV_TWO_CHUNKS_FILE}};
    std::vector<std::string> names;
    for (const auto &[name, source] : files) {
        names.push_back(name);
        EXPECT_TRUE(qev_test::read_file(dir + "/" + name) == qev_test::read_file(source)) << name;
        struct stat st;
        ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listing(dir), names);

    SysOverride guard;
    qev_sys.openat = [](int, const char *, int, mode_t) {
        errno = EACCES;
        return -1;
    };
    child = write_runtime_files("prog", dir_fd, dir.c_str(), "self");
    EXPECT_NE(child, nullptr) << "nothing is written again";
    std::free(child);
}

// A disk that fills up, or a file that cannot be closed, while a runtime
// file is written: one line naming the file and why, and neither the file
// nor its temporary copy is left.
struct WriteFailure {
    const char *label;
    void (*inject)();
    int err;
};

int (*real_close)(int);

class RuntimeFilesWriteFailure : public RuntimeFiles, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(RuntimeFilesWriteFailure, NamesTheFileAndTheReason)
{
    SysOverride guard;
    real_close = qev_sys.close;
    GetParam().inject();
    testing::internal::CaptureStderr();
    char *child = write_runtime_files("prog", dir_fd, dir.c_str(), "self");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(child, nullptr);
    int e = GetParam().err;
    EXPECT_EQ(err, "prog: creation of " + dir + "/self failed (errno=" + std::to_string(e) + ": " +
                       std::strerror(e) + ")\n");
    EXPECT_TRUE(listing(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeFilesWriteFailure,
    ::testing::Values(WriteFailure{"DiskFull",
                                   [] {
                                       qev_sys.write = [](int, const void *, size_t) -> ssize_t {
                                           errno = ENOSPC;
                                           return -1;
                                       };
                                   },
                                   ENOSPC},
                      WriteFailure{"ShortWrite",
                                   [] {
                                       qev_sys.write = [](int fd, const void *p, size_t n) -> ssize_t {
                                           errno = 0;
                                           return ::write(fd, p, n / 2);
                                       };
                                   },
                                   ENOSPC},
                      WriteFailure{"CloseFails",
                                   [] {
                                       qev_sys.close = [](int fd) {
                                           real_close(fd);
                                           errno = EIO;
                                           return -1;
                                       };
                                   },
                                   EIO}),
    [](const auto &info) { return std::string(info.param.label); });

// The child is started only while the private directory's path leads to
// the directory held; a start that fails says why.
TEST_F(RuntimeFiles, ChildStartsFromTheHeldDirectoryOrSaysWhy)
{
    SysOverride guard;
    std::string priv = dir + "/priv", child = priv + "/child";
    fs::create_directory(priv);
    int saved = qev_private_dir_fd;
    qev_private_dir_fd = ::open(priv.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(qev_private_dir_fd, 0);
    static int spawns;
    spawns = 0;
    qev_sys.spawn = [](pid_t *, const char *, char *const[], char *const[]) {
        ++spawns;
        return ENOEXEC;
    };
    char arg0[] = "child";
    char *argv[] = {arg0, nullptr};
    pid_t pid = 0;

    testing::internal::CaptureStderr();
    EXPECT_EQ(start_runtime_child("prog", priv.c_str(), child.c_str(), argv, &pid), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: cannot start " + child + " (errno=" +
                                                          std::to_string(ENOEXEC) + ": " + std::strerror(ENOEXEC) +
                                                          ")\n");
    EXPECT_EQ(spawns, 1);

    // Another directory at its name now.
    fs::rename(priv, dir + "/moved");
    fs::create_directory(priv);
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_runtime_child("prog", priv.c_str(), child.c_str(), argv, &pid), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              qev_test::format(qev_moved_private_dir_message, "prog", priv.c_str()));
    EXPECT_EQ(spawns, 1) << "nothing started";

    ::close(qev_private_dir_fd);
    qev_private_dir_fd = saved;
}

// The tables generated into this test program: the launcher's three rows
// and a file of exactly two chunks.
struct Embedded {
    const char *name;   // nullptr: the launcher's own base name
    const char *file;
};

TEST(RuntimeFileTables, ChunksCoverTheFilesContiguously)
{
    const Embedded expected[] = {
        {nullptr, QEV_TEST_CHILD},
        {QEV_LIBPERL_SONAME, QEV_LIBPERL_FILE},
        {QEV_LIBCRYPT_SONAME, QEV_LIBCRYPT_FILE},
        {"two-chunks", QEV_TWO_CHUNKS_FILE},
    };
    const qev_runtime_row *row = qev_runtime_rows;
    for (const Embedded &e : expected) {
        SCOPED_TRACE(e.file);
        ASSERT_NE(row->table, nullptr);
        EXPECT_EQ(row->name ? std::string(row->name) : "(self)", e.name ? std::string(e.name) : "(self)");
        std::string bytes = qev_test::read_file(e.file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(row->expected, bytes.size());

        // The chunks cover the stored frame, which holds the file.
        const unsigned char *base = row->table[0].data;
        std::string joined;
        size_t n = 0;
        for (; row->table[n].length != 0; ++n) {
            const qev_chunk &c = row->table[n];
            EXPECT_EQ(c.data, base + QEV_CHUNK_SIZE * n);
            joined.append(reinterpret_cast<const char *>(c.data), c.length);
        }
        ASSERT_GT(n, 0u);
        for (size_t i = 0; i + 1 < n; ++i)
            EXPECT_EQ(row->table[i].length, uint32_t{QEV_CHUNK_SIZE});
        EXPECT_GE(row->table[n - 1].length, 1u);
        EXPECT_LE(row->table[n - 1].length, uint32_t{QEV_CHUNK_SIZE});
        EXPECT_EQ(row->table[n].data, nullptr);
        EXPECT_EQ(n, (joined.size() + QEV_CHUNK_SIZE - 1) / QEV_CHUNK_SIZE);
        EXPECT_LT(joined.size(), bytes.size());
        std::string plain(bytes.size(), '\0');
        EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), joined.data(), joined.size()), bytes.size());
        EXPECT_TRUE(plain == bytes);
        EXPECT_EQ(row->copies[0], nullptr) << "no slots in these files";
        // The checksum recorded by the generator (zlib's CRC-32) is the one
        // the launcher computes.
        EXPECT_EQ(row->crc32, crc32_update(0, bytes.data(), bytes.size()));
        ++row;
    }
    EXPECT_EQ(row->table, nullptr);
    EXPECT_EQ(row->name, nullptr);
}

} // namespace
