// jixin_module_sim: plays the jixin module on the far side of a line, for
// demonstrations and for the boards. Not installed.
//
//   jixin_module_sim (--pty LINK | --device PATH | --socket PATH) [options]
//     --pty LINK          make a pseudo-terminal and point LINK at its port
//     --device PATH       use this serial device: the host's end of the cable
//                         to the board's port (or an emulator's pseudo-terminal)
//     --socket PATH       connect to this Unix socket, an emulator's serial
//                         port served as one; ends when the emulator does
//     --baud N            line settings on --device (default 115200 8 none 1)
//     --data-bits N       5 to 8
//     --parity P          none, odd or even
//     --stop-bits N       1 or 2
//     --answer N          answer reboot frames with N bytes (default: silent)
//     --answer-delay S    ... after S seconds (default 0.05)
//     --answer-frames K   ... K frames (default 1)
//     --answer-from K     ... from the K-th frame on (default 1): a module
//                         still booting misses the frames before
//     --restart S:HEX,..  restart on each answered frame: S seconds after
//                         the answer, say these bytes, as a module back up
//     --send-at S:HEX,..  send these bytes S seconds after start (repeatable)
//     --heartbeat LEN:S   talk on its own: a line of LEN bytes every S
//                         seconds (a status line; LEN the
//                         size of a FIFO: bursts; S over 1: pauses longer
//                         than a window)
//     --sentences S       talk on its own: GNSS sentences, epochs of varying
//                         length, every S seconds
//     --stream            talk on its own: a log without pause, at the
//                         line's full rate
//     --talk-from S       start talking S seconds after the start (default 0)
//     --echo              send every byte it receives straight back, as a
//                         module with echo on (it still answers)
//     --pieces N          hand bytes over N at a time, at the line's rate (a
//                         UART's FIFO, a USB bridge's packets); default: each
//                         write whole, at once; --stream: 1
//     --loopback          be a wire from TX to RX: send every byte back
//     --hold              start the script at SIGUSR1, not at once, so that
//                         it can start with a command run elsewhere
//     --duration S        stop after S seconds, the script played out
//                         (default: at SIGINT/SIGTERM, its rest dropped)
//
// The pace of --pieces and --stream is the --baud, --data-bits, --parity
// and --stop-bits given, on a pseudo-terminal too.
//
// Prints "module: ready" once the line is up, "module: started at T" (T on
// CLOCK_MONOTONIC) when its script starts, "module: frame N at S" as each
// reboot frame arrives; on exit, what it received and when each reboot
// frame arrived (seconds from the script's start).
#include "pty_pair.h"
#include "simulated_module.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using testsupport::Pty;
using testsupport::SimulatedModule;

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t startRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

void requestStart(int)
{
    startRequested = 1;
}

[[noreturn]] void usageError(const std::string& message)
{
    fprintf(stderr, "jixin_module_sim: %s\n", message.c_str());
    exit(2);
}

std::vector<unsigned char> parseHexList(const char* text)
{
    std::vector<unsigned char> bytes;
    while (*text != '\0') {
        char* end = nullptr;
        const unsigned long value = strtoul(text, &end, 16);
        if (end == text || value > 0xff) {
            usageError("bytes are hexadecimal values 00 to ff separated by commas");
        }
        bytes.push_back(static_cast<unsigned char>(value));
        text = *end == ',' ? end + 1 : end;
    }
    return bytes;
}

struct LineSettings {
    int baud = 115200;
    int dataBits = 8;
    std::string parity = "none";
    int stopBits = 1;
};

struct SpeedEntry {
    int baud;
    speed_t speed;
};
// The rates the programs set.
constexpr SpeedEntry speeds[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200},
                                 {9600, B9600},     {4800, B4800},   {2400, B2400},   {1200, B1200},
                                 {300, B300}};
struct SizeEntry {
    int bits;
    tcflag_t size;
};
constexpr SizeEntry sizes[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// The settings' own table entries; a usage error for a line the programs
// never set.
std::pair<const SpeedEntry*, const SizeEntry*> checkedLine(const LineSettings& line)
{
    const SpeedEntry* speed = nullptr;
    for (const auto& entry : speeds) {
        if (entry.baud == line.baud) {
            speed = &entry;
        }
    }
    const SizeEntry* size = nullptr;
    for (const auto& entry : sizes) {
        if (entry.bits == line.dataBits) {
            size = &entry;
        }
    }
    if (speed == nullptr || size == nullptr || (line.stopBits != 1 && line.stopBits != 2) ||
        (line.parity != "none" && line.parity != "odd" && line.parity != "even")) {
        usageError("line settings are a rate the programs use, 5 to 8 data bits, none/odd/even and 1 or 2 stop bits");
    }
    return {speed, size};
}

// Opens the host's end of a serial line in raw mode with the given
// settings, dropping whatever was waiting on it. A pseudo-terminal takes
// the settings and ignores them; a USB-serial adapter must match the board.
int openDevice(const char* path, const LineSettings& line, const SpeedEntry& speed, const SizeEntry& size)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "jixin_module_sim: cannot open %s: %s\n", path, strerror(errno));
        exit(1);
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        fprintf(stderr, "jixin_module_sim: %s is not a serial line: %s\n", path, strerror(errno));
        exit(1);
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD | size.size;
    if (line.parity != "none") {
        settings.c_cflag |= PARENB | (line.parity == "odd" ? PARODD : 0);
    }
    if (line.stopBits == 2) {
        settings.c_cflag |= CSTOPB;
    }
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed.speed);
    cfsetospeed(&settings, speed.speed);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        fprintf(stderr, "jixin_module_sim: %s refused %d %d %s %d: %s\n", path, line.baud, line.dataBits,
                line.parity.c_str(), line.stopBits, strerror(errno));
        exit(1);
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// A stream connection to an emulator's serial port served on a Unix socket.
int connectSocket(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        usageError(std::string("socket path too long: ") + path);
    }
    memcpy(address.sun_path, path, strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "jixin_module_sim: cannot connect to %s: %s\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    const char* ptyLink = nullptr;
    const char* devicePath = nullptr;
    const char* socketPath = nullptr;
    LineSettings line;
    int answer = 0;
    double answerDelay = 0.05;
    int answerFrames = 1;
    int answerFrom = 1;
    int pieces = 0;
    SimulatedModule::Talk talk = SimulatedModule::Talk::Silent;
    int talkLength = 0;
    double talkInterval = 1.0;
    double talkFrom = 0;
    bool echo = false; // a module with echo on, or a wire: the same bytes back
    bool hold = false;
    double duration = -1;
    std::vector<std::pair<double, std::vector<unsigned char>>> sends;
    std::pair<double, std::vector<unsigned char>> restart;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--loopback" || option == "--echo" || option == "--hold") {
            (option == "--hold" ? hold : echo) = true;
            continue;
        }
        if (option == "--stream") {
            talk = SimulatedModule::Talk::Stream;
            continue;
        }
        if (i + 1 >= argc) {
            usageError("missing value for " + option);
        }
        const char* value = argv[++i];
        if (option == "--pty") {
            ptyLink = value;
        } else if (option == "--device") {
            devicePath = value;
        } else if (option == "--socket") {
            socketPath = value;
        } else if (option == "--baud") {
            line.baud = atoi(value);
        } else if (option == "--data-bits") {
            line.dataBits = atoi(value);
        } else if (option == "--parity") {
            line.parity = value;
        } else if (option == "--stop-bits") {
            line.stopBits = atoi(value);
        } else if (option == "--answer") {
            answer = atoi(value);
        } else if (option == "--answer-delay") {
            answerDelay = atof(value);
        } else if (option == "--answer-frames") {
            answerFrames = atoi(value);
        } else if (option == "--answer-from") {
            answerFrom = atoi(value);
            if (answerFrom < 1) {
                usageError("--answer-from takes a frame number from 1");
            }
        } else if (option == "--pieces") {
            pieces = atoi(value);
            if (pieces < 1) {
                usageError("--pieces takes a number of bytes from 1");
            }
        } else if (option == "--heartbeat") {
            char* end = nullptr;
            talkLength = static_cast<int>(strtol(value, &end, 10));
            talkInterval = *end == ':' ? atof(end + 1) : 0;
            if (talkLength < 1 || !(talkInterval > 0)) {
                usageError("--heartbeat takes LENGTH:SECONDS, e.g. 16:1");
            }
            talk = SimulatedModule::Talk::Heartbeat;
        } else if (option == "--sentences") {
            talkInterval = atof(value);
            if (!(talkInterval > 0)) {
                usageError("--sentences takes the SECONDS between epochs, e.g. 1");
            }
            talk = SimulatedModule::Talk::Sentences;
        } else if (option == "--talk-from") {
            talkFrom = atof(value);
        } else if (option == "--duration") {
            duration = atof(value);
        } else if (option == "--send-at") {
            const char* colon = strchr(value, ':');
            if (colon == nullptr) {
                usageError("--send-at takes SECONDS:HEX,HEX,...");
            }
            sends.emplace_back(atof(value), parseHexList(colon + 1));
        } else if (option == "--restart") {
            const char* colon = strchr(value, ':');
            if (colon == nullptr || colon[1] == '\0') {
                usageError("--restart takes SECONDS:HEX,HEX,...");
            }
            restart = {atof(value), parseHexList(colon + 1)};
        } else {
            usageError("unknown option " + option);
        }
    }
    if ((ptyLink != nullptr) + (devicePath != nullptr) + (socketPath != nullptr) != 1) {
        usageError("give exactly one of --pty LINK, --device PATH and --socket PATH");
    }

    const auto [speed, size] = checkedLine(line);

    std::unique_ptr<Pty> pty;
    std::unique_ptr<SimulatedModule> module;
    int deviceFd = -1;
    if (ptyLink != nullptr) {
        pty = std::make_unique<Pty>();
        unlink(ptyLink);
        if (symlink(pty->path().c_str(), ptyLink) != 0) {
            fprintf(stderr, "jixin_module_sim: cannot link %s: %s\n", ptyLink, strerror(errno));
            return 1;
        }
        module = std::make_unique<SimulatedModule>(*pty);
    } else {
        deviceFd = socketPath != nullptr ? connectSocket(socketPath) : openDevice(devicePath, line, *speed, *size);
        module = std::make_unique<SimulatedModule>(deviceFd, [&deviceFd] {
            ::close(deviceFd);
            deviceFd = -1;
        });
    }
    if (echo) {
        module->echoReceived();
    }
    if (answer > 0) {
        module->answerFrames(testsupport::countingBytes(answer, 0x30), answerDelay, answerFrames, answerFrom);
    }
    if (!restart.second.empty()) {
        module->restartsWith(restart.first, restart.second);
    }
    const int bitsPerCharacter = 1 + line.dataBits + (line.parity == "none" ? 0 : 1) + line.stopBits;
    module->handOver(pieces, line.baud, bitsPerCharacter);
    module->talk(talk, talkLength, talkInterval, talkFrom);
    for (auto& [at, bytes] : sends) {
        module->sendAt(at, bytes);
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = requestStart;
    sigaction(SIGUSR1, &action, nullptr);

    // Blocked until sigsuspend, so that no signal slips in between the test
    // and the wait.
    sigset_t handled;
    sigset_t previous;
    sigemptyset(&handled);
    for (int signal : {SIGUSR1, SIGINT, SIGTERM}) {
        sigaddset(&handled, signal);
    }
    sigprocmask(SIG_BLOCK, &handled, &previous);
    printf("module: ready\n");
    fflush(stdout);
    while (hold && startRequested == 0 && stopRequested == 0) {
        sigsuspend(&previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    module->start();
    const auto started = std::chrono::steady_clock::now();
    // steady_clock is CLOCK_MONOTONIC, which the host's tools read too: they
    // count frames from this instant, not from when they sent SIGUSR1.
    printf("module: started at %.6f\n", std::chrono::duration<double>(module->startedAt().time_since_epoch()).count());
    fflush(stdout);
    size_t framesReported = 0;
    while (stopRequested == 0 && !(socketPath != nullptr && module->lineGone()) &&
           (duration < 0 || std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < duration)) {
        usleep(20000);
        // Live, so that a test can act on a frame while the program runs.
        const auto frames = module->frameTimes();
        for (; framesReported < frames.size(); ++framesReported) {
            printf("module: frame %zu at %.3f\n", framesReported + 1, frames[framesReported]);
            fflush(stdout);
        }
    }
    // Stopped from outside, the command it played for is over: what its
    // script still held would only reach the next one.
    if (stopRequested != 0) {
        module->abandon();
    } else {
        module->stop();
    }

    const auto received = module->receivedBytes();
    printf("module: received %zu bytes, %zu reboot frames:", received.size(), module->frameTimes().size());
    for (unsigned char byte : received) {
        printf(" %02x", byte);
    }
    printf("\n");
    printf("module: frame times:");
    for (double at : module->frameTimes()) {
        printf(" %.3f", at);
    }
    printf("\n");
    if (ptyLink != nullptr) {
        unlink(ptyLink);
    }
    if (deviceFd >= 0) {
        ::close(deviceFd);
    }
    return 0;
}
