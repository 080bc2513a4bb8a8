#ifndef TESTS_PROGRAMS_H
#define TESTS_PROGRAMS_H

// What the process-level tests share: where the built programs are, and the
// lines they may print.
#include "simulated_module.h"

#include <string>
#include <vector>

namespace programs {

inline const std::string reboot = JIXIN_REBOOT;
inline const std::string watch = JIXIN_WATCH;
// jixin_reboot linked with the test-only line-status shim, so that its
// drain wait completes on a pseudo-terminal (JIXIN_TEST_LSR says how).
inline const std::string rebootDrained = JIXIN_REBOOT_SHIM;
inline const std::string transmitterEmpty = "JIXIN_TEST_LSR=empty";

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

} // namespace programs

#endif
