// Generated argument vectors: every run ends with status 0 or 255, by
// itself, and prints nothing but the programs' own lines.
#include "process.h"
#include "programs.h"
#include "pty_pair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace programs;

namespace {

constexpr unsigned seed = 20261216;

// Starting a process under the sanitizers or an emulator costs tens of
// milliseconds of CPU: those builds run a fifth of the cases.
int cases(int native)
{
    const bool slowStart = JIXIN_TEST_SANITIZED || underEmulator();
    return slowStart ? native / 5 : native;
}

// These runs keep both cores busy for a minute under an emulator; at the
// lowest priority they leave the timed runs of other tests on time.
RunOptions inBackground(RunOptions options = {})
{
    options.background = true;
    return options;
}

// One argument: the shapes that have broken argument parsing elsewhere.
std::string generatedArgument(std::mt19937& rng)
{
    static const std::vector<std::string> fixed = {
        "", " ", "0", "-0", "+", "-", "115200", "9600", "8", "7", "2", "3", "9",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296",
        "99999999999999999999999999999999", "-99999999999999999999999999999999",
        "  +12", "\t-7", "- 5", "+-3", "--3", "9600abc", "8bits", "0x10", "1e9", "12 34",
        "%s", "%n", "%s%s%s%s%n%n", "%999999999d", "%x%p", "\\", "\"'", "\n", "a\nb",
        "\xff\xfe", "\x80", "\x1b[2J", "..", "/", "." };
    std::uniform_int_distribution<int> kind(0, 9);
    switch (kind(rng)) {
    case 0: { // a long run of one character
        std::uniform_int_distribution<int> length(1, 20000);
        return std::string(static_cast<size_t>(length(rng)), "9a%/ -"[rng() % 6]);
    }
    case 1: { // a random number, often out of range
        std::uniform_int_distribution<long long> value(-40000000000LL, 40000000000LL);
        return std::to_string(value(rng));
    }
    case 2: { // random bytes (no NUL: it cannot be in an argument)
        std::uniform_int_distribution<int> length(0, 40);
        std::uniform_int_distribution<int> byte(1, 255);
        std::string s;
        for (int i = length(rng); i > 0; --i) {
            s.push_back(static_cast<char>(byte(rng)));
        }
        return s;
    }
    default: {
        std::uniform_int_distribution<size_t> pick(0, fixed.size() - 1);
        return fixed[pick(rng)];
    }
    }
}

std::vector<std::string> generatedArguments(std::mt19937& rng, bool exactlyFive)
{
    std::discrete_distribution<int> count({2, 2, 1, 1, 3, 20, 3, 1}); // 0..7 arguments
    const int n = exactlyFive ? 5 : count(rng);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        args.push_back(generatedArgument(rng));
    }
    return args;
}

bool eachLineMatches(const std::string& text, const std::regex& allowed, std::string& bad)
{
    if (!text.empty() && text.back() != '\n') {
        bad = "output does not end with a newline";
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, allowed)) {
            bad = line.substr(0, 200);
            return false;
        }
    }
    return true;
}

const std::regex stdoutLines(
    R"(Vantrel \[UartDevice\] \[BaudRate\] \[DataBits\] \[Parity\] \[StopBits\])"
    R"(|Uart send failed! return -?[0-9]+\.|jixin reboot success [0-9]+\.|jixin checking \.\.\.)"
    R"(|cmd Buffers: \[ (0x[0-9a-f]{2} )*\]|jixin checking (finish|outtime) )");
const std::regex stderrLines(
    R"(Unsupported parity|Unsupported stop bits\(-?[0-9]+\))"
    R"(|(getattr error|setattr error|tcsetattr fd1|SetupSerial 1|SetupSerial 3): .+)");

// Runs `count` generated cases on `workers` threads; `check` reports a
// failure as text, or "" when the case passed.
template <typename Make, typename Check>
void runMany(int count, int workers, Make make, Check check)
{
    // Throughput work: let the timing tests that run beside it go first.
    errno = 0;
    if (nice(10) == -1 && errno != 0) {
        ADD_FAILURE() << "cannot lower the priority";
    }
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                std::string failure = check(make(i));
                if (!failure.empty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back("case " + std::to_string(i) + ": " + failure);
                }
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

std::string printable(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) {
        s += "[" + a.substr(0, 60) + "] ";
    }
    return s;
}

TEST(ArgumentFuzz, MissingDeviceGivesExactlyTheDefinedOutput)
{
    struct Case {
        std::vector<std::string> argv;
        std::string expectedOut;
        int expectedStatus;
    };
    auto make = [](int i) {
        std::mt19937 rng(seed + static_cast<unsigned>(i));
        Case c;
        c.argv = {i % 2 == 0 ? reboot : watch};
        auto args = generatedArguments(rng, false);
        if (!args.empty()) {
            args[0] = "/nonexistent/" + args[0]; // never a device that opens
        }
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        const bool five = args.size() == 5;
        c.expectedOut = five ? "Korbisk error,open uart[" + args[0] + "] failed!\n" : usage;
        c.expectedStatus = five ? 0 : 255;
        return c;
    };
    auto check = [](const Case& c) -> std::string {
        const RunResult r = runProgram(c.argv, inBackground());
        if (r.timedOut || r.signal != 0 || r.exitStatus != c.expectedStatus || r.out != c.expectedOut ||
            !r.err.empty()) {
            return printable(c.argv) + "-> status " + std::to_string(r.exitStatus) + " signal " +
                   std::to_string(r.signal) + " out [" + r.out.substr(0, 200) + "] err [" + r.err.substr(0, 200) + "]";
        }
        return "";
    };
    runMany(cases(3000), 4, make, check);
}

TEST(ArgumentFuzz, GeneratedPathsPrintOnlyDefinedLines)
{
    auto make = [](int i) {
        std::mt19937 rng(seed * 7 + static_cast<unsigned>(i));
        std::vector<std::string> argv = {i % 2 == 0 ? reboot : watch};
        auto args = generatedArguments(rng, true);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    auto check = [](const std::vector<std::string>& argv) -> std::string {
        const RunResult r = runProgram(argv, inBackground());
        std::string bad;
        // Any path a generator can make fails to open or is not a terminal.
        const std::string openFailure = "Korbisk error,open uart[" + argv[1] + "] failed!\n";
        if (r.timedOut || r.signal != 0 || r.exitStatus != 0 || r.out != openFailure) {
            return printable(argv) + "-> status " + std::to_string(r.exitStatus) + " signal " +
                   std::to_string(r.signal) + (r.timedOut ? " (timed out)" : "") + " after " +
                   std::to_string(r.seconds) + " s out [" + r.out.substr(0, 200) + "]";
        }
        if (!eachLineMatches(r.err, stderrLines, bad)) {
            return printable(argv) + "-> stderr line [" + bad + "]";
        }
        return "";
    };
    runMany(cases(1000), 4, make, check);
}

TEST(ArgumentFuzz, CodesOnAPseudoTerminalPrintOnlyDefinedLines)
{
    // Runs of 3 seconds each (the throw-away on a quiet line), many at once.
    auto make = [](int i) {
        std::mt19937 rng(seed * 13 + static_cast<unsigned>(i));
        return generatedArguments(rng, true);
    };
    auto check = [](const std::vector<std::string>& args) -> std::string {
        Pty pty;
        // The generated device gives way to the pseudo-terminal.
        std::vector<std::string> argv = {reboot, pty.path()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        RunOptions options = inBackground();
        // A run takes about 3 s; the limit only tells a hang from a slow
        // start. Fifty emulated processes on a busy two-core machine can
        // take many times longer to start than native ones.
        options.limitSeconds = underEmulator() ? 60 : 20;
        const RunResult r = runProgram(argv, options);
        std::string bad;
        if (r.timedOut || r.signal != 0 || r.exitStatus != 0) {
            return printable(argv) + "-> status " + std::to_string(r.exitStatus) + " signal " +
                   std::to_string(r.signal) + (r.timedOut ? " timed out" : "");
        }
        if (!eachLineMatches(r.out, stdoutLines, bad)) {
            return printable(argv) + "-> stdout line [" + bad + "]";
        }
        if (!eachLineMatches(r.err, stderrLines, bad)) {
            return printable(argv) + "-> stderr line [" + bad + "]";
        }
        return "";
    };
    runMany(cases(500), 50, make, check);
}

} // namespace
