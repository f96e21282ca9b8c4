// A stand-in for the interpreter front-end, carried by the test launcher as
// its first runtime file. It prints what it was started with, one item per
// line, values between angle brackets and byte for byte:
//
//   argv[<i>]=<argument>       every argument, argv[0] included
//   exe=<path>                 the file it runs from
//   cwd=<directory>            its working directory
//   <NAME>=<value>             the search-path variables (PATH, LD_LIBRARY_PATH,
//                              LIBPATH, LIBRARY_PATH, DYLD_LIBRARY_PATH,
//                              SHLIB_PATH), perl's own (PERL5LIB, PERLLIB,
//                              PERL5OPT, PERLIO) and every QEV_ variable,
//                              sorted by name
//
// and is then steered by its environment:
//
//   QEV_TEST_SIGNALS set: print "ignored=<mask>", the signals it was started
//                    with ignored (SigIgn of /proc/self/status, hexadecimal)
//   QEV_TEST_WAIT    set: print "waiting", then read standard input to its end
//   QEV_TEST_RAISE   a signal number: end by that signal
//   QEV_TEST_EXIT    the exit status (default 0)
//
// A test tool, not part of the product: it uses the C library directly.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *const search_path_vars[] = {"PATH", "LD_LIBRARY_PATH", "LIBPATH", "LIBRARY_PATH",
                                        "DYLD_LIBRARY_PATH", "SHLIB_PATH",
                                        "PERL5LIB", "PERLLIB", "PERL5OPT", "PERLIO"};

bool printed_var(const char *entry)
{
    if (std::strncmp(entry, "QEV_", 4) == 0)
        return true;
    size_t name_len = std::strcspn(entry, "=");
    for (const char *var : search_path_vars)
        if (std::strlen(var) == name_len && std::strncmp(entry, var, name_len) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i)
        std::printf("argv[%d]=<%s>\n", i, argv[i]);

    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::printf("exe=<%s>\n", buf);
    std::printf("cwd=<%s>\n", getcwd(buf, sizeof buf) ? buf : "");

    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e)
        if (printed_var(*e))
            vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
    for (const std::string &v : vars) {
        size_t eq = v.find('=');
        std::printf("%s=<%s>\n", v.substr(0, eq).c_str(), v.c_str() + eq + 1);
    }

    if (std::getenv("QEV_TEST_SIGNALS")) {
        std::string mask = "?";
        if (FILE *status = std::fopen("/proc/self/status", "r")) {
            while (std::fgets(buf, sizeof buf, status)) {
                if (std::strncmp(buf, "SigIgn:", 7) == 0) {
                    const char *value = buf + 7 + std::strspn(buf + 7, " \t");
                    mask.assign(value, std::strcspn(value, "\n"));
                }
            }
            std::fclose(status);
        }
        std::printf("ignored=<%s>\n", mask.c_str());
    }

    if (std::getenv("QEV_TEST_WAIT")) {
        std::printf("waiting\n");
        std::fflush(stdout);
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
    }
    std::fflush(stdout);

    if (const char *sig = std::getenv("QEV_TEST_RAISE")) {
        std::signal(std::atoi(sig), SIG_DFL);
        std::raise(std::atoi(sig));
    }
    const char *status = std::getenv("QEV_TEST_EXIT");
    return status ? std::atoi(status) : 0;
}
