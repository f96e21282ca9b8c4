// The environment array: lookup, assignment, removal, the clean request,
// the search-path prepend and the start-up preparation with the clean slot.
#include "env.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

using qev_test::TestEnv;
using Entries = std::vector<std::string>;

namespace {

// --- lookup -----------------------------------------------------------------

struct LookupCase {
    const char *label;
    const char *name;
    const char *value; // nullptr: no match
    int index;
};

class EnvLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(EnvLookup, FindsTheFirstEntryOfTheNamePart)
{
    // Indexes run from 0, so DUP=first is 2 and =C:=C:/x is 5. A name ends at its first equals
    // sign: QEV_TEMP=/elsewhere looks up QEV_TEMP, and =C: has an empty name, which matches entry
    // 5 with the value C:=C:/x.
    TestEnv env{"PATH=/bin", "QEV_TEMP=/t", "DUP=first", "DUP=second", "EMPTY=", "=C:=C:/x",
                "PATHX=no"};
    const LookupCase &c = GetParam();
    // No entry can have index -7, so a store without a match shows.
    int index = -7;
    const char *value = env_lookup(c.name, &index);
    if (!c.value) {
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(index, -7) << "the index is stored only on a match";
        return;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(index, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvLookup,
    testing::Values(LookupCase{"plain", "PATH", "/bin", 0},
                    LookupCase{"name_value_string", "QEV_TEMP=/elsewhere", "/t", 1},
                    LookupCase{"first_of_two", "DUP", "first", 2},
                    LookupCase{"empty_value", "EMPTY", "", 4},
                    LookupCase{"empty_name_part", "=C:", "C:=C:/x", 5},
                    LookupCase{"prefix_is_no_match", "PAT", nullptr, 0},
                    LookupCase{"longer_name_no_match", "PATHXY", nullptr, 0},
                    LookupCase{"names_compare_exactly", "Path", nullptr, 0},
                    LookupCase{"no_name", nullptr, nullptr, 0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Env, LookupWithoutAnArrayYieldsNothing)
{
    TestEnv env;
    qev_environ_set(nullptr);
    EXPECT_EQ(env_lookup("PATH", nullptr), nullptr);
}

// --- assignment ---------------------------------------------------------------

TEST(Env, ShorterOrEqualValueIsWrittenInPlace)
{
    TestEnv env{"A=1", "QEV_SPAWNED=0", "B=2"};
    // Kept before the call, to show that the bytes changed under the same pointer. QEV_SPAWNED=0
    // and QEV_SPAWNED=1 are equally long, so the new value fits.
    char *entry = env.installed()[1];
    ASSERT_EQ(env_assign("QEV_SPAWNED", "1"), 0);
    EXPECT_EQ(qev_environ_get(), env.installed()) << "no new array";
    EXPECT_EQ(qev_environ_get()[1], entry) << "same string";
    EXPECT_STREQ(entry, "QEV_SPAWNED=1");
    EXPECT_EQ(qev_env_owned, 0);
}

TEST(Env, LongerValueGetsANewStringAtTheSameIndex)
{
    TestEnv env{"A=1", "QEV_SPAWNED=0", "B=2"};
    char *old_entry = env.installed()[1];
    ASSERT_EQ(env_assign("QEV_SPAWNED", "12345"), 0);
    EXPECT_EQ(qev_environ_get(), env.installed());
    EXPECT_NE(qev_environ_get()[1], old_entry);
    EXPECT_STREQ(old_entry, "QEV_SPAWNED=0") << "the old string is left alone";
    EXPECT_EQ(TestEnv::entries(), (Entries{"A=1", "QEV_SPAWNED=12345", "B=2"}));
}

TEST(Env, NewEntriesCopyTheArrayOnceThenGrowIt)
{
    TestEnv env{"A=1", "B=2"};
    // The first new entry moves the environment to a copy and sets qev_env_owned; the two below
    // are added to the array that env_assign now owns.
    ASSERT_EQ(env_assign("C", "3"), 0);
    char **first_copy = qev_environ_get();
    EXPECT_NE(first_copy, env.installed());
    EXPECT_EQ(qev_env_owned, 1);
    EXPECT_EQ(env.installed()[2], nullptr) << "the runtime's array is not written";

    // The name ends at the equals sign, so ignored is dropped and the entry reads D=4.
    ASSERT_EQ(env_assign("D=ignored", "4"), 0);
    ASSERT_EQ(env_assign("E", ""), 0);
    EXPECT_EQ(TestEnv::entries(), (Entries{"A=1", "B=2", "C=3", "D=4", "E="}));
}

TEST(Env, ForeignArrayAfterOwnershipIsCopiedNotResized)
{
    TestEnv env{"A=1"};
    ASSERT_EQ(env_assign("B", "2"), 0);
    // Other code of the process installs an array of its own.
    std::string c = "C=3";
    // This array is on the stack, so passing it to realloc would be undefined behaviour. Having
    // copied once is therefore no proof that the current array is the one env_assign allocated.
    char *foreign[] = {c.data(), nullptr};
    qev_environ_set(foreign);
    ASSERT_EQ(env_assign("D", "4"), 0);
    EXPECT_NE(qev_environ_get(), foreign);
    // B=2 is absent because the copy starts from the foreign array, not from the earlier one.
    EXPECT_EQ(TestEnv::entries(), (Entries{"C=3", "D=4"}));
}

struct ValueCase {
    const char *label;
    const char *value;
    const char *stored;
};

class EnvAssignValue : public testing::TestWithParam<ValueCase> {};

TEST_P(EnvAssignValue, StoresTheValueWithoutOneLeadingEquals)
{
    const ValueCase &c = GetParam();
    // Two starting lengths take an existing name down both paths: after X= a longer value needs a
    // new string, while the long one is overwritten in place and must end at the new value. NEW
    // covers the added entry.
    for (const char *initial : {"X=", "X=a much longer value than any case"}) {
        TestEnv env{initial};
        ASSERT_EQ(env_assign("X", c.value), 0);
        ASSERT_EQ(env_assign("NEW", c.value), 0);
        EXPECT_EQ(TestEnv::get("X"), std::optional<std::string>(c.stored)) << initial;
        EXPECT_EQ(TestEnv::get("NEW"), std::optional<std::string>(c.stored));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvAssignValue,
                         testing::Values(ValueCase{"plain", "abc", "abc"},
                                         ValueCase{"leading_equals", "=abc", "abc"},
                                         ValueCase{"two_equals", "==abc", "=abc"},
                                         ValueCase{"only_equals", "=", ""},
                                         ValueCase{"inner_equals", "a=b", "a=b"}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- allocation failures ----------------------------------------------------

// Fails the n-th allocation from now on (1-based), passes the others.
int fail_at = 0;
// Counts malloc and realloc together, so fail_at means the n-th call of either.
int alloc_calls = 0;
// The count is raised before it is compared, so it starts at 1 and a fail_at of 0 lets everything
// through. The comma expression sets ENOMEM and yields null, as a failing malloc would.
void *failing_malloc(size_t len)
{
    return ++alloc_calls == fail_at ? (qev_set_errno(ENOMEM), nullptr)
                                    : qev_test::keeping_malloc(len);
}
// A refused call never touches p, so the old block stays valid, as realloc promises.
void *failing_realloc(void *p, size_t len)
{
    return ++alloc_calls == fail_at ? (qev_set_errno(ENOMEM), nullptr)
                                    : qev_test::keeping_realloc(p, len);
}

struct OomCase {
    const char *label;
    // With ownership taken, a new entry resizes the array; without, it copies it.
    bool owned_first; // take ownership before the failing call
    const char *name;
    const char *value;
    int failing; // which allocation fails
};

class EnvAssignOom : public testing::TestWithParam<OomCase> {};

TEST_P(EnvAssignOom, LeavesTheArrayUnchanged)
{
    const OomCase &c = GetParam();
    TestEnv env{"A=1", "B=2"};
    if (c.owned_first) {
        ASSERT_EQ(env_assign("C", "3"), 0);
    }
    char **before = qev_environ_get();
    Entries entries = TestEnv::entries();
    int owned = qev_env_owned;

    // Installed only now and counted from 0, so set-up allocations do not shift the number of the
    // failing one.
    qev_sys.malloc = failing_malloc;
    qev_sys.realloc = failing_realloc;
    alloc_calls = 0;
    fail_at = c.failing;
    EXPECT_EQ(env_assign(c.name, c.value), -1);
    // A failure must leave the pointer, the contents and the flag alone, so a caller can go on or
    // try again.
    EXPECT_EQ(qev_environ_get(), before);
    EXPECT_EQ(TestEnv::entries(), entries);
    EXPECT_EQ(qev_env_owned, owned);

    // Memory back: the same call now succeeds.
    fail_at = 0;
    EXPECT_EQ(env_assign(c.name, c.value), 0);
    EXPECT_EQ(TestEnv::get(c.name), std::optional<std::string>(c.value));
}

// A new entry is expected to allocate twice, so each of the two can fail; a longer value for an
// existing name needs one string.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvAssignOom,
    testing::Values(OomCase{"new_entry_first_allocation", false, "NEW", "v", 1},
                    OomCase{"new_entry_second_allocation", false, "NEW", "v", 2},
                    OomCase{"new_entry_owned_first", true, "NEW", "v", 1},
                    OomCase{"new_entry_owned_resize", true, "NEW", "v", 2},
                    OomCase{"longer_value", false, "A", "longer", 1}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Env, InPlaceAssignmentNeedsNoMemory)
{
    // The value s is shorter than long, so it fits the string already there; with both allocators
    // refusing, a hidden allocation would turn the result into -1.
    TestEnv env{"A=long"};
    qev_sys.malloc = [](size_t) -> void * { return nullptr; };
    qev_sys.realloc = [](void *, size_t) -> void * { return nullptr; };
    EXPECT_EQ(env_assign("A", "s"), 0);
    EXPECT_EQ(TestEnv::entries(), (Entries{"A=s"}));
}

// --- removal --------------------------------------------------------------------

TEST(Env, RemovalTakesEveryEntryOfTheName)
{
    // Entries of A stand first, in the middle and last, so the gaps must close at each place. AB=4
    // checks that the whole name is compared.
    TestEnv env{"A=1", "B=2", "A=3", "AB=4", "A=5"};
    EXPECT_EQ(TestEnv::get("A"), "1");
    env_remove("A=whatever");
    EXPECT_EQ(TestEnv::entries(), (Entries{"B=2", "AB=4"}));
    env_remove("MISSING");
    env_remove("AB");
    env_remove("B");
    EXPECT_EQ(TestEnv::entries(), Entries{});
}

// --- clean request ----------------------------------------------------------------

struct CleanCase {
    const char *label;
    std::optional<std::string> value;
    int requested;
};

class CleanRequest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanRequest, FollowsTheValueAndKeepsTheFirstAnswer)
{
    const CleanCase &c = GetParam();
    TestEnv env{"OTHER=1"};
    if (c.value) {
        ASSERT_EQ(env_assign("QEV_CLEAN", c.value->c_str()), 0);
    }
    EXPECT_EQ(clean_requested(), c.requested);
    // The answer is kept in qev_clean_cache, where -1 stands for not yet asked.
    EXPECT_EQ(qev_clean_cache, c.requested);

    // Later changes of the variable do not change the answer...
    env_assign("QEV_CLEAN", c.requested ? "0" : "1");
    EXPECT_EQ(clean_requested(), c.requested);
    // ...until the cache is reset.
    qev_clean_cache = -1;
    // The variable now holds the opposite value, so a fresh reading gives 1 - requested, for
    // example 0 after 1.
    EXPECT_EQ(clean_requested(), 1 - c.requested);
}

// The first character decides: nothing or 0 means no, anything else yes. So 00 and 0yes give 0,
// while a blank before the 0 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanRequest,
    testing::Values(CleanCase{"absent", std::nullopt, 0}, CleanCase{"zero", "0", 0},
                    CleanCase{"double_zero", "00", 0}, CleanCase{"zero_then_text", "0yes", 0},
                    CleanCase{"empty", "", 0}, CleanCase{"one", "1", 1},
                    CleanCase{"yes", "yes", 1}, CleanCase{"one_and_blanks", "1    ", 1},
                    CleanCase{"blank_first", " 0", 1}),
    [](const auto &info) { return std::string(info.param.label); });

// --- the clean slot and the preparation -------------------------------------

std::string unpatched_slot_text()
{
    // 17 characters of marker and 15 blanks make 32.
    return std::string("__ENV_QEV_") + "CLEAN__" + std::string(15, ' ');
}

TEST(CleanSlot, IsTheMarkerAndFifteenBlanks)
{
    // Copied byte by byte with its closing zero, so a zero byte earlier in the slot would show in
    // the comparison; 32 characters and the zero make 33.
    std::string bytes;
    for (size_t i = 0; i < sizeof qev_clean_slot; i++)
        bytes.push_back(qev_clean_slot[i]);
    EXPECT_EQ(sizeof qev_clean_slot, 33u);
    EXPECT_EQ(bytes, unpatched_slot_text() + std::string(1, '\0'));
}

// A slot as the packing tool leaves it: marker, "QEV_CLEAN=", five
// characters of value.
std::string patched_slot(const std::string &value5)
{
    // QEV_CLEAN= has 10 characters and value5 must have exactly 5, filling the 15 blanks of the
    // unpatched slot and keeping the length at 32.
    return std::string("__ENV_QEV_") + "CLEAN__" + "QEV_CLEAN=" + value5;
}

struct PrepareCase {
    const char *label;
    std::vector<std::string> inherited;
    std::optional<std::string> slot; // nullopt: this build's own slot
    // A nullopt value means the variable must be absent, which differs from an empty one.
    std::vector<std::pair<const char *, std::optional<std::string>>> expect;
};

class Prepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, SetsTheVariablesInOrder)
{
    const PrepareCase &c = GetParam();
    TestEnv env;
    for (const std::string &e : c.inherited) {
        // Each inherited entry needs an equals sign; only the first splits it, so later ones stay
        // in the value.
        size_t eq = e.find('=');
        ASSERT_EQ(env_assign(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str()), 0);
    }
    if (c.slot) {
        ASSERT_EQ(c.slot->size(), 32u);
        prepare_environment_with_slot(c.slot->c_str());
    } else {
        prepare_environment();
    }
    for (const auto &[name, value] : c.expect)
        EXPECT_EQ(TestEnv::get(name), value) << name;
    EXPECT_EQ(TestEnv::get("QEV_INITIALIZED"), "1");
}

// Of these, only QEV_ARGV_1 and QEV_TMPDIR are expected to come through unchanged; QEV_INITIALIZED
// goes from 2 to 1 and the rest are removed.
const std::vector<std::string> inherited_protocol = {
    "PERL5LIB=/p",     "PERLLIB=/p",      "PERL5OPT=-w",     "PERLIO=:raw",
    "QEV_INITIALIZED=2", "QEV_SPAWNED=1", "QEV_TEMP=/old",   "QEV_CLEAN=1",
    "QEV_DEBUG=1",     "QEV_CACHE=/c",    "QEV_PROGNAME=/x", "QEV_ARGC=3",
    "QEV_ARGV_0=x",    "QEV_ARGV_1=y",    "QEV_TMPDIR=/tmpdir"};

// The cases fix the order of precedence for QEV_CLEAN: QEV_GLOBAL_TEMP leaves it unset, next
// QEV_GLOBAL_CLEAN decides, so 0 beats a slot with 1, and the slot counts only without both. An
// inherited QEV_CLEAN is dropped first. An empty QEV_GLOBAL_DEBUG is still copied, as an empty
// QEV_DEBUG.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    testing::Values(
        PrepareCase{"inherited_protocol_is_reset",
                    inherited_protocol,
                    std::nullopt,
                    {{"PERL5LIB", std::nullopt},
                     {"PERLLIB", std::nullopt},
                     {"PERL5OPT", std::nullopt},
                     {"PERLIO", std::nullopt},
                     {"QEV_SPAWNED", std::nullopt},
                     {"QEV_TEMP", std::nullopt},
                     {"QEV_CLEAN", std::nullopt},
                     {"QEV_DEBUG", std::nullopt},
                     {"QEV_CACHE", std::nullopt},
                     {"QEV_PROGNAME", std::nullopt},
                     {"QEV_ARGC", std::nullopt},
                     {"QEV_ARGV_0", std::nullopt},
                     {"QEV_ARGV_1", "y"},
                     {"QEV_TMPDIR", "/tmpdir"}}},
        PrepareCase{"globals_are_copied",
                    {"QEV_GLOBAL_DEBUG=", "QEV_GLOBAL_TMPDIR=/g", "QEV_TMPDIR=/old",
                     "QEV_GLOBAL_CLEAN=0"},
                    patched_slot("1    "),
                    {{"QEV_DEBUG", ""}, {"QEV_TMPDIR", "/g"}, {"QEV_CLEAN", "0"}}},
        PrepareCase{"global_temp_beats_global_clean_and_slot",
                    {"QEV_GLOBAL_TEMP=/given", "QEV_GLOBAL_CLEAN=1"},
                    patched_slot("1    "),
                    {{"QEV_TEMP", "/given"}, {"QEV_CLEAN", std::nullopt}}},
        PrepareCase{"patched_slot_gives_five_characters",
                    {"QEV_CLEAN=0"},
                    patched_slot("1    "),
                    {{"QEV_CLEAN", "1    "}, {"QEV_TEMP", std::nullopt}}},
        PrepareCase{"patched_slot_with_zero",
                    {},
                    patched_slot("0    "),
                    {{"QEV_CLEAN", "0    "}}},
        PrepareCase{"slot_with_another_key_sets_nothing",
                    {},
                    std::string("__ENV_QEV_") + "CLEAN__" + "QEV_CLEAX=1    ",
                    {{"QEV_CLEAN", std::nullopt}}},
        PrepareCase{"own_unpatched_slot_sets_nothing",
                    {"QEV_CLEAN=1"},
                    std::nullopt,
                    {{"QEV_CLEAN", std::nullopt}}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(CleanSlot, PatchedSlotMakesACleanRequest)
{
    TestEnv env;
    std::string slot = patched_slot("1    ");
    prepare_environment_with_slot(slot.c_str());
    // The slot gives QEV_CLEAN the value 1 with four blanks; the blanks are not trimmed and do not
    // matter, since the first character decides.
    EXPECT_EQ(clean_requested(), 1);
}

} // namespace
