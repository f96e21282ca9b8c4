// The front-end's tie to the launcher that started it: QEV_SPAWNED names
// the launcher; the parent-death signal is asked for, and a parent that is
// no longer the launcher means that the launcher has gone already.
#include "parent_watch.h"
#include "qev_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

using qev_test::TestEnv;

namespace {

struct WatchCase {
    const char *label;
    std::optional<std::string> spawned; // QEV_SPAWNED at start
    pid_t parent;                       // what getppid answers
    int request_result;                 // of the parent-death request
    std::vector<int> requested;         // signals asked for
    int result;
    std::optional<std::string> after;   // QEV_SPAWNED afterwards
};

pid_t current_parent;
int current_request_result;
std::vector<int> requests;

class EndWithLauncher : public testing::TestWithParam<WatchCase> {};

TEST_P(EndWithLauncher, FollowsTheLauncherNamedInTheVariable)
{
    const WatchCase &c = GetParam();
    TestEnv env{"A=1"};
    if (c.spawned)
        env_assign("QEV_SPAWNED", c.spawned->c_str());
    current_parent = c.parent;
    current_request_result = c.request_result;
    requests.clear();
    qev_sys.getppid = [] { return current_parent; };
    qev_sys.set_parent_death_signal = [](int sig) {
        requests.push_back(sig);
        return current_request_result;
    };
    EXPECT_EQ(end_with_launcher(), c.result);
    EXPECT_EQ(requests, c.requested);
    EXPECT_EQ(TestEnv::get("QEV_SPAWNED"), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndWithLauncher,
    testing::Values(
        WatchCase{"launcher_is_the_parent", "4711", 4711, 0, {SIGKILL}, 0, "1"},
        // The launcher was killed before the request: we belong to init (or
        // to a subreaper) already.
        WatchCase{"launcher_gone_before_the_request", "4711", 1, 0, {SIGKILL}, -1, "1"},
        WatchCase{"launcher_gone_subreaper", "4711", 900, 0, {SIGKILL}, -1, "1"},
        WatchCase{"request_refused", "4711", 4711, -1, {SIGKILL}, 0, "1"},
        // Started further down with the variable inherited: no launcher.
        WatchCase{"inherited_marker", "1", 1, 0, {}, 0, "1"},
        WatchCase{"absent", std::nullopt, 1, 0, {}, 0, std::nullopt},
        WatchCase{"not_a_number", "47x1", 1, 0, {}, 0, "47x1"},
        WatchCase{"empty", "", 1, 0, {}, 0, ""},
        WatchCase{"beyond_any_process_id", "99999999999", 1, 0, {}, 0, "99999999999"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
