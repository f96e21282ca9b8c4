// The launcher removes a per-run private directory after its child has
// ended; a child that outlived a killed launcher would keep running from a
// directory that nobody removes (and that a later start sweeps away from
// under it). So the front-end asks the system to end it with its parent.
#include "parent_watch.h"

#include "env.h"
#include "platform.h"

#include <csignal>

namespace {

// A decimal process id above 1, else 0 ("1", the value of a front-end
// started further down, names no launcher).
pid_t launcher_id(const char *value)
{
    if (!value || !value[0])
        return 0;
    long long id = 0;
    for (const char *p = value; *p; p++) {
        if (*p < '0' || *p > '9' || id > 0x7fffffff)
            return 0;
        id = id * 10 + (*p - '0');
    }
    return id > 1 && id <= 0x7fffffff ? static_cast<pid_t>(id) : 0;
}

} // namespace

int end_with_launcher(void)
{
    pid_t launcher = launcher_id(env_lookup("QEV_SPAWNED", nullptr));
    if (!launcher)
        return 0;
    env_assign("QEV_SPAWNED", "1");
    if (qev_sys.set_parent_death_signal(SIGKILL) != 0)
        return 0;
    // The request holds for the parent we have now: if the launcher was
    // gone before it, we already belong to another process.
    return qev_sys.getppid() == launcher ? 0 : -1;
}
