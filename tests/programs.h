#ifndef TESTS_PROGRAMS_H
#define TESTS_PROGRAMS_H

// What the process-level tests share: where the built programs are, and the
// lines they may print.
#include "process.h"
#include "pty_pair.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace programs {

// The test-support names every process-level test uses.
using testsupport::bytesOf;
using testsupport::countingBytes;
using testsupport::Pty;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::SimulatedModule;

inline const std::string reboot = JIXIN_REBOOT;
inline const std::string watch = JIXIN_WATCH;
// jixin_reboot linked with the test-only line-status shim, so that its
// drain wait completes on a pseudo-terminal (JIXIN_TEST_LSR says how).
inline const std::string rebootDrained = JIXIN_REBOOT_SHIM;
inline const std::string transmitterEmpty = "JIXIN_TEST_LSR=empty";

// perror's text for ENOTTY in the C library the programs were built with.
inline const std::string notATty = JIXIN_TEST_NOT_A_TTY;

inline const std::string usage = "Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]\n";

inline std::vector<unsigned char> frames(int count)
{
    std::vector<unsigned char> all;
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), testsupport::reboot_frame.begin(), testsupport::reboot_frame.end());
    }
    return all;
}

inline std::string progressLines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "jixin checking ...\n";
    }
    return lines;
}

// Programs cross-built for another machine run under an emulator.
inline bool underEmulator()
{
    return std::getenv("JIXIN_TEST_EMULATOR") != nullptr;
}

// Options that make the shim-linked sender find its transmitter empty.
inline RunOptions drained(RunOptions options = {})
{
    options.environment.push_back(transmitterEmpty);
    return options;
}

// A program run on a pseudo-terminal while the simulated module plays its
// script on the far side. Script the module, then run().
class ProgramOnPty : public ::testing::Test {
protected:
    RunResult run(const std::string& program, RunOptions options = {}, const std::string& baud = "115200")
    {
        options.atSpawn = [this] { module.start(); };
        RunResult r = runProgram({program, pty.path(), baud, "8", "0", "0"}, options);
        module.stop();
        return r;
    }
    Pty pty;
    SimulatedModule module{pty};
};

} // namespace programs

#endif
