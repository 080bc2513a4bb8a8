/*
 * Builds a command line and environment, starts the program with posix_spawnp, and gathers its
 * output through two pipes until both reach end of file or the time limit passes. One poll loop
 * collects output, sends the scheduled signals and enforces the limit, so no thread is needed. The
 * child is then reaped and its status turned into the result. State lives in locals for the length
 * of one call, except that a raised descriptor limit stays with the calling process.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// The command to spawn: the program, under the emulator if there is one,
// under nice for a background run.
std::vector<std::string> commandFor(const std::vector<std::string>& argv, bool background)
{
    std::vector<std::string> full;
    if (background) {
        full = {"nice", "-n", "19"};
    }
    // The emulator's command, words separated by spaces.
    const char* emulator = std::getenv("JIXIN_TEST_EMULATOR");
    // Words split on white space alone, with no quoting: emu -L "a b" gives four words. Unset or
    // empty adds none, and the program itself comes first.
    std::istringstream words(emulator != nullptr ? emulator : "");
    for (std::string word; words >> word;) {
        full.push_back(word);
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// The result points into the strings, so they must outlive it and stay unchanged while it is in
// use. The closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> args = commandFor(argv, options.background);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), options.environment.begin(), options.environment.end());

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Indexed by the child's descriptor number. Slot 0 is not used, since input is either closed
    // or /dev/null.
    const int ends[3] = {-1, outPipe[1], errPipe[1]};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == options.closedDescriptor) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else if (fd == 0) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        } else {
            // The copy made by dup2 is not close-on-exec, so the child keeps 1 and 2 while the
            // original pipe ends vanish at the exec.
            posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownSession) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }

    // Descriptors to inherit: the spawn copies every one not marked
    // close-on-exec.
    std::vector<int> inherited;
    if (options.inheritedDescriptors > 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // For 1000 descriptors this asks for 1064. If the hard limit is lower, the soft one stays
        // as it is and the loop below stops at the first failed open.
        const rlim_t wanted = static_cast<rlim_t>(options.inheritedDescriptors) + 64;
        if (limit.rlim_cur < wanted && wanted <= limit.rlim_max) {
            limit.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < options.inheritedDescriptors; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0) {
                break;
            }
            inherited.push_back(fd);
        }
    }

    pid_t pid = -1;
    auto argp = pointers(args);
    auto envp = pointers(env);
    if (options.atSpawn) {
        options.atSpawn();
    }
    // Taken after the hook, so the limit and the signal times do not include what the hook spends.
    const auto start = Clock::now();
    // spawnp: nice is found on the PATH; the programs are given by path.
    const int spawned = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copies by now. The parent's write ends must go as well, or the pipes
    // would never reach end of file.
    for (int fd : inherited) {
        ::close(fd);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawnp returns the error number itself, so the message comes from that and not
        // from errno.
        throw std::runtime_error(std::string("cannot start ") + argp[0] + ": " + strerror(spawned));
    }

    RunResult result;
    auto signals = options.signals;
    std::sort(signals.begin(), signals.end());
    size_t nextSignal = 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Ends when nobody holds a write end any more, which a descendant of the program can delay. A
    // descriptor left closed in the child gives end of file at once.
    while (open > 0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const int leftMs = static_cast<int>((options.limitSeconds - elapsed) * 1000);
        if (leftMs <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (nextSignal < signals.size() && signals[nextSignal].first <= elapsed) {
            kill(pid, signals[nextSignal].second);
            ++nextSignal;
            // Go round again with a fresh time: signals due together are sent one per pass, in
            // sorted order, before any waiting.
            continue;
        }
        int waitMs = leftMs;
        if (nextSignal < signals.size()) {
            // Rounded up: with 0.5 ms to go the cast gives 0, and a zero timeout would make the
            // loop spin until the signal is due.
            waitMs = std::min(waitMs, static_cast<int>((signals[nextSignal].first - elapsed) * 1000) + 1);
        }
        // An interrupted wait lands here; the next pass works out the time left anew.
        if (poll(fds, 2, waitMs) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, which retires this pipe while the other is
                // still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Also reaps a program killed at the limit, so such a run usually reports signal 9 together
    // with timedOut.
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& entry : fds) {
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace testsupport
