// The launcher: prepares the environment and the private directory (and
// removes the per-run directories of killed runs beside it, holds a shared
// cache while it runs and removes long unused ones), writes
// the embedded runtime files into it, publishes its arguments in QEV_ARGC
// and QEV_ARGV_<i>, runs the first runtime file as its child with its own
// argument array, removes a per-process private directory afterwards and
// ends as the child ended. Started through the program's own perl (see
// own_perl.h), it has the child run as perl instead, on the command line
// as it is.
#include "cache_age.h"
#include "env.h"
#include "own_perl.h"
#include "paths.h"
#include "platform.h"
#include "private_dir.h"
#include "removal.h"
#include "runtime_files.h"
#include "newstr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

// QEV_ARGC and QEV_ARGV_0 .. QEV_ARGV_<argc-1>. Higher numbers inherited
// from the caller stay as they are.
void publish_arguments(int argc, char **argv)
{
    char text[32];
    std::snprintf(text, sizeof text, "%i", argc);
    env_assign("QEV_ARGC", text);
    for (int i = 0; i < argc; ++i) {
        std::snprintf(text, sizeof text, "QEV_ARGV_%i", i);
        env_remove(text);
        // The assignment drops one leading '=' of a value; an argument that
        // begins with '=' gets one more so that it arrives unchanged.
        if (argv[i][0] == '=') {
            size_t len = std::strlen(argv[i]);
            char *value = static_cast<char *>(qev_sys.malloc(len + 2));
            if (value) {
                value[0] = '=';
                std::memcpy(value + 1, argv[i], len + 1);
                env_assign(text, value);
                qev_sys.free(value);
                continue;
            }
        }
        env_assign(text, argv[i]);
    }
}

// Perl's own variables: the preparation removes them for the packed
// program, while perl, and so the program's own perl, honours them.
const char *const perl_variables[] = {"PERL5LIB", "PERLLIB", "PERL5OPT", "PERLIO"};

// The start-up preparation of a start as the program's own perl: perl's
// variables stay as they were, and the child is told to run as perl.
void prepare_environment_as_perl(void)
{
    constexpr size_t count = sizeof perl_variables / sizeof perl_variables[0];
    // (Entries that the preparation removes stay allocated: see env.cpp.)
    const char *kept[count];
    for (size_t i = 0; i < count; i++)
        kept[i] = env_lookup(perl_variables[i], nullptr);
    prepare_environment();
    for (size_t i = 0; i < count; i++) {
        if (!kept[i])
            continue;
        // The assignment drops one leading '=' of a value.
        char *value = kept[i][0] == '=' ? qev_format("=%s", kept[i]) : nullptr;
        env_assign(perl_variables[i], value ? value : kept[i]);
        qev_sys.free(value);
    }
    env_assign(qev_as_perl_variable, "1");
}

// Runs the child and waits for it. The child's exit status, -1 when it could
// not be started (with one line saying why) or waited for; a signal that
// ended it in *sig.
int run_child(const char *prog, const char *dir, const char *path, char **argv, int *sig)
{
    *sig = 0;
    qev_wait_signals_begin();
    pid_t pid = 0;
    int status = -1;
    if (start_runtime_child(prog, dir, path, argv, &pid) == 0) {
        qev_wait_signals_child(pid);
        int ws = 0;
        if (qev_wait_child(pid, &ws) == 0) {
            if (WIFEXITED(ws))
                status = WEXITSTATUS(ws);
            else if (WIFSIGNALED(ws))
                *sig = WTERMSIG(ws);
        }
    }
    qev_wait_signals_restore();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Started with an empty argument array (older kernels allow it): go on
    // as newer kernels do, with one empty argument.
    static char empty[] = "";
    static char *no_args[] = {empty, nullptr};
    if (argc < 1 || !argv[0]) {
        argc = 1;
        argv = no_args;
    }
    const char *prog = argv[0];

    const bool as_perl = started_as_own_perl(argv[0]);
    if (as_perl)
        prepare_environment_as_perl();
    else
        prepare_environment();

    char *dir = choose_private_dir(argv);
    if (!dir)
        qev_exit(255);
    // What killed runs left behind in the user directory goes now.
    sweep_dead_runs(qev_user_dir, dir);
    // A shared cache is held while we run and marked used; when the mark
    // is renewed (once an hour at most), the caches that nobody used for
    // long may go.
    int renewed = 0;
    if (qev_user_dir && !clean_requested() && hold_cache(dir, &renewed) >= 0 && renewed)
        sweep_old_caches(qev_user_dir, dir);
    // Opened after the hold, which makes afresh a cache that a removal
    // renamed away meanwhile; everything written goes into what is opened.
    int error = open_private_dir(prog, dir);
    if (error > 0)
        qev_errorf(qev_dir_creation_message, prog, dir, error);
    if (error != 0)
        qev_exit(255);

    const char *search = env_lookup("PATH", nullptr);
    char *self = locate_program(argv[0], search ? qev_strdup(search) : nullptr);

    char *child = write_runtime_files(prog, qev_private_dir_fd, dir, path_tail(self));
    if (!child)
        qev_exit(255);

    // Perl reads its own command line: nothing to publish then.
    if (!as_perl)
        publish_arguments(argc, argv);
    // Our id: the child ends itself when its parent is no longer us.
    char spawned[32];
    std::snprintf(spawned, sizeof spawned, "%u", static_cast<unsigned>(qev_sys.getpid()));
    env_assign("QEV_SPAWNED", spawned);

    int sig = 0;
    int status = run_child(prog, dir, child, argv, &sig);
    finish_private_dir(dir);
    if (sig)
        qev_exit_by_signal(sig);
    qev_exit(status < 0 ? 255 : status);
}
