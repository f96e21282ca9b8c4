// The interpreter front-end: runs the bootstrap script, which it carries as
// text, on an embedded interpreter, and ends with the status of that run.
// Started by the launcher from the private directory, or directly; in the
// latter case it removes a per-run private directory at its end. Started
// by a launcher that was started as the program's own perl, it runs as perl.
#include "frontend.h"

#include "env.h"
#include "parent_watch.h"
#include "platform.h"
#include "removal.h"
#include "newstr.h"

// The interpreter, from perl_alloc to perl_free. The interpreter's PL_
// variables in this file are reached through this handle.
static PerlInterpreter *my_perl;

// The interpreter argument vector, made once before perl_parse; the boot
// subroutine compares @ARGV with its entries and hands it to
// choose_private_dir.
char **qev_frontend_vec = nullptr;
// Entries ahead of the user's arguments in that vector: 4 (0 as perl, the
// vector being the command line).
int qev_leading_args = 0;
// The private directory: set by the boot subroutine (or, when it has not
// run, taken from QEV_TEMP at exit); null until then.
char *qev_remembered_dir = nullptr;

namespace {

// The process that started the front-end. A child that the Perl program
// forks ends through the same exit path; the directory is not its own.
pid_t started_as = 0;

char option_e[] = "-e";
char end_of_options[] = "--";

// argv[0], "-e", the bootstrap text, "--", argv[1] .. argv[argc - 1], null.
char **interpreter_vector(int argc, char **argv)
{
    char **vec = static_cast<char **>(safesysmalloc((static_cast<size_t>(argc) + 5) * sizeof(char *)));
    vec[0] = argv[0];
    vec[1] = option_e;
    vec[2] = const_cast<char *>(qev_bootstrap_text);
    vec[3] = end_of_options;
    for (int i = 1; i < argc; i++)
        vec[i + 3] = argv[i];
    vec[argc + 3] = nullptr;
    return vec;
}

// As the program's own perl: the interpreter gets the command line as it
// is, the bootstrap's set-up going ahead of the program as the first entry
// of its preamble (where -M puts its "use" statements); and the run ends as
// perl's own main ends it, with the status that perl_destruct yields (an
// END block may change it).
int run_as_perl(int argc, char **argv)
{
    qev_frontend_vec = argv;
    qev_leading_args = 0;
    PL_preambleav = newAV();
    av_push(PL_preambleav, newSVpvs("BEGIN { Internals::QEV::PERL_SETUP() }"));
    if (perl_parse(my_perl, frontend_xs_init, argc, argv, nullptr) == 0)
        perl_run(my_perl);
    return perl_destruct(my_perl);
}

// A launcher that started us removes the directory after we have ended;
// otherwise the directory settled at start-up (or the one named by
// QEV_TEMP) goes now, when a clean run was requested, and only in the
// process that started: never in a child forked by the program.
void remove_private_dir(void)
{
    if (env_lookup("QEV_SPAWNED", nullptr) || qev_sys.getpid() != started_as)
        return;
    if (!qev_remembered_dir) {
        const char *temp = env_lookup("QEV_TEMP", nullptr);
        if (temp)
            qev_remembered_dir = qev_strdup(temp);
    }
    if (qev_remembered_dir)
        finish_private_dir(qev_remembered_dir);
}

} // namespace

int main(int argc, char **argv, char **env)
{
    // Started with an empty argument array (older kernels allow it): go on
    // with one empty argument, as the launcher does.
    static char empty[] = "";
    static char *no_args[] = {empty, nullptr};
    if (argc < 1 || !argv[0]) {
        argc = 1;
        argv = no_args;
    }
    started_as = qev_sys.getpid();
    take_launcher_request();
    // Started by a launcher that has been killed meanwhile: nothing to do
    // for anyone.
    if (end_with_launcher() != 0)
        qev_exit_by_signal(SIGKILL);

    PERL_SYS_INIT3(&argc, &argv, &env);
    my_perl = perl_alloc();
    if (!my_perl)
        return 1;
    perl_construct(my_perl);
    PL_perl_destruct_level = 0;
    // END blocks run inside perl_destruct, also after a failed parse.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;

    int status;
    if (qev_as_perl) {
        status = run_as_perl(argc, argv);
    } else {
        qev_frontend_vec = interpreter_vector(argc, argv);
        qev_leading_args = 4;
        status = perl_parse(my_perl, frontend_xs_init, argc + 3, qev_frontend_vec, nullptr);
        if (status == 0)
            status = perl_run(my_perl);
        // Its result is not ours: an END block that sets $? changes nothing.
        perl_destruct(my_perl);
    }

    // After the END blocks, among them the bootstrap's own clean-up.
    remove_private_dir();

    perl_free(my_perl);
    PERL_SYS_TERM();
    return status;
}
