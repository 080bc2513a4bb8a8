/*
 * Records the terminal calls of the program under test and, where a script asks for it, answers
 * them in place of the driver. The linker sends each wrapped call to its __wrap_ function, which
 * logs it or counts it, looks at the one shared State, and then either answers itself or goes on
 * to the __real_ function. Tests set that State through the line_shim functions before the code
 * under test runs, and read the logs from it afterwards.
 */
#include "line_shim.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int action, const termios* settings);
int __real_tcflush(int fd, int queue);
int __real_ioctl(int fd, unsigned long request, ...);
ssize_t __real_write(int fd, const void* data, size_t count);
}

namespace {

enum class StatusMode { PassThrough, Answer, Fail };

struct State {
    StatusMode statusMode = StatusMode::PassThrough;
    // True once the environment has been read or reset() has ruled it out; it guards against a
    // second reading.
    bool statusFromEnvironment = false;
    int busyPolls = 0;
    int statusError = 0;
    int queries = 0;
    bool emulate = false;
    termios settings{};
    int applyError = 0;
    // Mask of c_cflag bits that an emulated set leaves at their old value.
    tcflag_t kept = 0;
    int writeLimit = 0;
    std::vector<int> writes;
    std::vector<termios> applied;
    std::vector<std::string> calls;
};

State& state()
{
    static State instance;
    return instance;
}

// Programs built with the shim take their transmitter script from the
// environment, since they cannot be called into.
void readEnvironmentOnce()
{
    State& s = state();
    if (s.statusFromEnvironment) {
        return;
    }
    // Set before the variable is looked at, so an unset or unknown script also settles the matter
    // and leaves pass-through on.
    s.statusFromEnvironment = true;
    const char* script = std::getenv("JIXIN_TEST_LSR");
    if (script == nullptr) {
        return;
    }
    if (std::strcmp(script, "empty") == 0) {
        line_shim::answerLineStatus(0);
    } else if (std::strcmp(script, "busy") == 0) {
        line_shim::answerLineStatus(-1);
    } else if (std::strncmp(script, "busy:", 5) == 0) {
        line_shim::answerLineStatus(std::atoi(script + 5));
    }
}

} // namespace

namespace line_shim {

void answerLineStatus(int busyPolls)
{
    state().statusMode = StatusMode::Answer;
    state().busyPolls = busyPolls;
}

void failLineStatus(int error)
{
    state().statusMode = StatusMode::Fail;
    state().statusError = error;
}

int lineStatusQueries()
{
    return state().queries;
}

void emulateSettings(const termios& initial)
{
    state().emulate = true;
    state().settings = initial;
}

void driverKeeps(tcflag_t cflagBits)
{
    state().kept = cflagBits;
}

void failApply(int error)
{
    state().applyError = error;
}

void limitWrites(int maxBytes)
{
    state().writeLimit = maxBytes;
}

const std::vector<int>& writes()
{
    return state().writes;
}

const std::vector<termios>& applied()
{
    return state().applied;
}

const std::vector<std::string>& calls()
{
    return state().calls;
}

void reset()
{
    State& s = state();
    // Empties the vectors in place: references handed out earlier by writes(), applied() or
    // calls() stay valid but show the cleared logs.
    s = State{};
    s.statusFromEnvironment = true; // tests in-process script it directly
}

} // namespace line_shim

extern "C" {

int __wrap_tcgetattr(int fd, termios* settings)
{
    State& s = state();
    s.calls.emplace_back("get");
    // A negative descriptor still goes to the real call, so it fails with the system's own error
    // even under emulation.
    if (s.emulate && fd >= 0) {
        *settings = s.settings;
        return 0;
    }
    return __real_tcgetattr(fd, settings);
}

int __wrap_tcsetattr(int fd, int action, const termios* settings)
{
    State& s = state();
    s.calls.emplace_back("set");
    // Logged before the failure check, so applied() also holds settings that were refused.
    s.applied.push_back(*settings);
    if (s.applyError != 0) {
        errno = s.applyError;
        return -1;
    }
    if (s.emulate) {
        // With CSIZE kept and CS8 stored, a request for CS6 returns 0 yet reads back as CS8.
        const tcflag_t kept = s.settings.c_cflag & s.kept;
        s.settings = *settings;
        s.settings.c_cflag = (s.settings.c_cflag & ~s.kept) | kept;
        return 0;
    }
    return __real_tcsetattr(fd, action, settings);
}

int __wrap_tcflush(int fd, int queue)
{
    state().calls.emplace_back(queue == TCIFLUSH ? "flush-in" : queue == TCIOFLUSH ? "flush-io" : "flush-other");
    return __real_tcflush(fd, queue);
}

ssize_t __wrap_write(int fd, const void* data, size_t count)
{
    State& s = state();
    // Logs the size asked for, before the limit: with a limit of 3, a write of 8 logs 8 and
    // returns at most 3.
    s.writes.push_back(static_cast<int>(count));
    if (s.writeLimit > 0 && count > static_cast<size_t>(s.writeLimit)) {
        count = static_cast<size_t>(s.writeLimit);
    }
    return __real_write(fd, data, count);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    if (request != TIOCSERGETLSR) {
        return __real_ioctl(fd, request, argument);
    }
    readEnvironmentOnce();
    State& s = state();
    ++s.queries;
    switch (s.statusMode) {
    case StatusMode::PassThrough:
        return __real_ioctl(fd, request, argument);
    case StatusMode::Fail:
        errno = s.statusError;
        return -1;
    case StatusMode::Answer:
        break;
    }
    // Queries count from the last reset, this one included: with busyPolls 2, the first and second
    // report busy and the third reports empty.
    const bool busy = s.busyPolls < 0 || s.queries <= s.busyPolls;
    *static_cast<int*>(argument) = busy ? 0 : TIOCSER_TEMT;
    return 0;
}

} // extern "C"
