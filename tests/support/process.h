#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1;  // valid when the program exited
    int signal = 0;       // non-zero when a signal ended it
    bool timedOut = false;
    double seconds = 0;
};

struct RunOptions {
    double limitSeconds = 30;
    // Extra "NAME=value" entries added to the environment.
    std::vector<std::string> environment;
    // Signals sent to the program at given seconds after its start.
    std::vector<std::pair<double, int>> signals;
    // Open descriptors the program inherits on top of 0, 1 and 2, so that
    // the ones it opens itself get high numbers.
    int inheritedDescriptors = 0;
    // One of 0, 1 or 2 left closed in the program, as a service manager may
    // start it (-1: all three open). What it would have written there is lost.
    int closedDescriptor = -1;
    // The program leads a session of its own with no controlling terminal,
    // as a service's main process does.
    bool ownSession = false;
    // Run at the lowest CPU priority (nice 19): load that must not delay
    // the timed runs of the tests beside it.
    bool background = false;
    // Called just before the spawn, so that a script's clock (a simulated
    // module's, say) starts with the program's.
    std::function<void()> atSpawn;
};

// Runs a built program with arguments (argv[0] is the program path) and
// collects its output. A program still running at the limit is killed.
// Programs cross-built for another machine run under the emulator named by
// the JIXIN_TEST_EMULATOR environment variable, if set.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

} // namespace testsupport

#endif
