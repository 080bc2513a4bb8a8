// jixin_module_sim: plays the jixin module on the far side of a line, for
// demonstrations and for the emulated board. Not installed.
//
//   jixin_module_sim (--pty LINK | --connect SOCKET) [options]
//     --pty LINK          make a pseudo-terminal and point LINK at its port
//     --connect SOCKET    connect to a UNIX socket wired to a serial port
//     --answer N          answer reboot frames with N bytes (default: silent)
//     --answer-delay S    ... after S seconds (default 0.05)
//     --answer-frames K   ... for the first K frames (default 1)
//     --send-at S:HEX,..  send these bytes S seconds after start (repeatable)
//     --duration S        stop after S seconds (default: at SIGINT/SIGTERM)
//
// Prints "module: ready" once the line is up; on exit, what it received and
// when each reboot frame arrived (seconds from start).
#include "pty_pair.h"
#include "simulated_module.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using testsupport::Pty;
using testsupport::SimulatedModule;

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

[[noreturn]] void usageError(const char* message)
{
    fprintf(stderr, "jixin_module_sim: %s\n", message);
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

int connectTo(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        usageError("socket path too long");
    }
    strcpy(address.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "jixin_module_sim: cannot connect to %s: %s\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    const char* ptyLink = nullptr;
    const char* socketPath = nullptr;
    int answer = 0;
    double answerDelay = 0.05;
    int answerFrames = 1;
    double duration = -1;
    std::vector<std::pair<double, std::vector<unsigned char>>> sends;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usageError(("missing value for " + option).c_str());
        }
        const char* value = argv[++i];
        if (option == "--pty") {
            ptyLink = value;
        } else if (option == "--connect") {
            socketPath = value;
        } else if (option == "--answer") {
            answer = atoi(value);
        } else if (option == "--answer-delay") {
            answerDelay = atof(value);
        } else if (option == "--answer-frames") {
            answerFrames = atoi(value);
        } else if (option == "--duration") {
            duration = atof(value);
        } else if (option == "--send-at") {
            const char* colon = strchr(value, ':');
            if (colon == nullptr) {
                usageError("--send-at takes SECONDS:HEX,HEX,...");
            }
            sends.emplace_back(atof(value), parseHexList(colon + 1));
        } else {
            usageError(("unknown option " + option).c_str());
        }
    }
    if ((ptyLink == nullptr) == (socketPath == nullptr)) {
        usageError("give exactly one of --pty LINK and --connect SOCKET");
    }

    std::unique_ptr<Pty> pty;
    std::unique_ptr<SimulatedModule> module;
    int socketFd = -1;
    if (ptyLink != nullptr) {
        pty = std::make_unique<Pty>();
        unlink(ptyLink);
        if (symlink(pty->path().c_str(), ptyLink) != 0) {
            fprintf(stderr, "jixin_module_sim: cannot link %s: %s\n", ptyLink, strerror(errno));
            return 1;
        }
        module = std::make_unique<SimulatedModule>(*pty);
    } else {
        socketFd = connectTo(socketPath);
        module = std::make_unique<SimulatedModule>(socketFd, [&socketFd] {
            ::close(socketFd);
            socketFd = -1;
        });
    }
    if (answer > 0) {
        module->answerFrames(testsupport::countingBytes(answer, 0x30), answerDelay, answerFrames);
    }
    for (auto& [at, bytes] : sends) {
        module->sendAt(at, bytes);
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    module->start();
    printf("module: ready\n");
    fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    while (stopRequested == 0 &&
           (duration < 0 || std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < duration)) {
        usleep(20000);
    }
    module->stop();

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
    if (socketFd >= 0) {
        ::close(socketFd);
    }
    return 0;
}
