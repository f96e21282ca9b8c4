// The process environment array and the variable protocol of the QEV_ family.
//
// The array is reached only through qev_environ_get/qev_environ_set, and
// memory only through qev_sys, so that tests can install an array of their
// own and make allocation fail. Entry strings that are replaced or removed
// are never released: at start they belong to the C library.
#include "env.h"

#include "platform.h"

#include <cstring>

// The clean slot. A packing tool finds it in the executable file by its
// marker followed by blanks and writes "QEV_CLEAN=" and a five-character
// value over the blanks, so it must stay one contiguous constant that the
// program reads at run time. The bytes are defined as a plain constant (so
// they land in read-only data; a volatile object would be put among the
// writable data) and read only through the volatile alias, which keeps the
// compiler from folding the comparison below at build time.
extern const char qev_clean_slot_bytes[33];
const char qev_clean_slot_bytes[33] = "__ENV_QEV_CLEAN__" "               ";
extern const volatile char qev_clean_slot[33] __attribute__((alias("qev_clean_slot_bytes")));

const char qev_as_perl_variable[] = "QEV_AS_PERL";

// Clean-request cache: -1 until clean_requested first runs, then 0 or 1.
// choose_private_dir sets it to 1 when it makes a per-process directory.
int qev_clean_cache = -1;

// 1 once the environment array has been copied into an allocation of ours;
// later additions then resize that copy.
int qev_env_owned = 0;

namespace {

// The array that the copy made, to resize it only while it is still the
// process's array (other code of the process may install its own).
char **owned_array = nullptr;

const char *const removed_at_start[] = {
    "PERL5LIB",  "PERLLIB",     "PERL5OPT",  "PERLIO",       "QEV_INITIALIZED",
    "QEV_SPAWNED", "QEV_TEMP",  "QEV_CLEAN", "QEV_DEBUG",    "QEV_CACHE",
    "QEV_PROGNAME", "QEV_ARGC", "QEV_ARGV_0", qev_as_perl_variable,
};

constexpr size_t slot_size = 33;
constexpr size_t slot_key_at = 17;
constexpr size_t slot_value_at = 27;
constexpr char slot_key[] = "QEV_CLEAN=";

size_t name_length(const char *name) { return std::strcspn(name, "="); }

size_t count_entries(char **env)
{
    size_t k = 0;
    while (env && env[k])
        k++;
    return k;
}

// Makes room for one more entry: an array of k + 2 pointers whose index k is
// free and whose index k + 1 ends it. nullptr when memory runs out; the
// process's array is then unchanged.
char **grow_array(char **env, size_t k)
{
    size_t bytes = (k + 2) * sizeof(char *);
    char **grown;
    if (qev_env_owned && env == owned_array && env) {
        grown = static_cast<char **>(qev_sys.realloc(env, bytes));
        if (!grown)
            return nullptr;
    } else {
        grown = static_cast<char **>(qev_sys.malloc(bytes));
        if (!grown)
            return nullptr;
        if (k)
            std::memcpy(grown, env, k * sizeof(char *));
        qev_env_owned = 1;
    }
    owned_array = grown;
    grown[k] = nullptr;
    grown[k + 1] = nullptr;
    qev_environ_set(grown);
    return grown;
}

} // namespace

const char *env_lookup(const char *name, int *index)
{
    char **env = qev_environ_get();
    if (!name || !env)
        return nullptr;
    size_t n = name_length(name);
    for (int i = 0; env[i]; i++) {
        const char *entry = env[i];
        if (qev_name_ncmp(entry, name, n) == 0 && entry[n] == '=') {
            if (index)
                *index = i;
            return entry + n + 1;
        }
    }
    return nullptr;
}

int env_assign(const char *name, const char *value)
{
    if (!name)
        return -1;
    if (!value)
        value = "";
    if (value[0] == '=')
        value++;
    size_t value_len = std::strlen(value);

    int index = -1;
    const char *current = env_lookup(name, &index);
    if (current && value_len <= std::strlen(current)) {
        // In place: the entry keeps the spelling of its own name.
        std::memmove(const_cast<char *>(current), value, value_len + 1);
        return 0;
    }

    size_t n = name_length(name);
    char *entry = static_cast<char *>(qev_sys.malloc(n + value_len + 2));
    if (!entry)
        return -1;
    std::memcpy(entry, name, n);
    entry[n] = '=';
    std::memcpy(entry + n + 1, value, value_len + 1);

    char **env = qev_environ_get();
    if (!current) {
        size_t k = count_entries(env);
        env = grow_array(env, k);
        if (!env) {
            qev_sys.free(entry);
            return -1;
        }
        index = static_cast<int>(k);
    }
    env[index] = entry;
    return 0;
}

void env_remove(const char *name)
{
    int index;
    while (env_lookup(name, &index)) {
        char **env = qev_environ_get();
        for (int i = index; env[i]; i++)
            env[i] = env[i + 1];
    }
}

int clean_requested(void)
{
    if (qev_clean_cache == 0 || qev_clean_cache == 1)
        return qev_clean_cache;
    const char *value = env_lookup("QEV_CLEAN", nullptr);
    qev_clean_cache = (value && value[0] && value[0] != '0') ? 1 : 0;
    return qev_clean_cache;
}

void prepare_environment_with_slot(const volatile char *slot)
{
    for (const char *name : removed_at_start)
        env_remove(name);

    const char *value;
    if ((value = env_lookup("QEV_GLOBAL_DEBUG", nullptr)))
        env_assign("QEV_DEBUG", value);
    if ((value = env_lookup("QEV_GLOBAL_TMPDIR", nullptr)))
        env_assign("QEV_TMPDIR", value);

    if ((value = env_lookup("QEV_GLOBAL_TEMP", nullptr))) {
        env_assign("QEV_TEMP", value);
    } else if ((value = env_lookup("QEV_GLOBAL_CLEAN", nullptr))) {
        env_assign("QEV_CLEAN", value);
    } else {
        // Byte by byte through the volatile pointer: the bytes in the file
        // are what counts, not what the source said.
        char copy[slot_size];
        for (size_t i = 0; i < slot_size; i++)
            copy[i] = slot[i];
        copy[slot_size - 1] = '\0';
        if (std::memcmp(copy + slot_key_at, slot_key, sizeof slot_key - 1) == 0)
            env_assign("QEV_CLEAN", copy + slot_value_at);
    }

    env_assign("QEV_INITIALIZED", "1");
}

void prepare_environment(void) { prepare_environment_with_slot(qev_clean_slot); }
