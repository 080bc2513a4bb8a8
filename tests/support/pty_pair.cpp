/*
 * Opens a pseudo-terminal pair with echo turned off and carries bytes through its master end, with
 * helpers to write a whole buffer and to count open descriptors. Reading and writing work until
 * closeMaster, which the destructor also calls. The slave handle stays open for the object's whole
 * life, so the master sees no hang-up when a program closes its own handle.
 */
#include "pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

Pty::Pty()
{
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // A serial port never sends its input back; a new pseudo-terminal echoes
    // until the program under test sets raw mode, and a slow start (under an
    // emulator) would put those echoes on the module's wire.
    termios settings{};
    if (tcgetattr(slave_, &settings) == 0) {
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(slave_, TCSANOW, &settings);
    }
    name_ = name;
}

Pty::~Pty()
{
    closeMaster();
    ::close(slave_);
}

int Pty::heldElsewhere() const
{
    // Descriptors 0 to 2 and those from 1024 up are not looked at. A match is by terminal name, so
    // a separate open of the same port is found too.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd == master_ || fd == slave_ || !isatty(fd)) {
            continue;
        }
        const char* name = ttyname(fd);
        if (name != nullptr && name_ == name) {
            return fd;
        }
    }
    return -1;
}

bool writeAll(int fd, const std::vector<unsigned char>& bytes)
{
    size_t done = 0;
    // A write may take only part: after 300 of 1000 bytes the next one starts at offset 300. On
    // false, the earlier parts have already gone out.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void Pty::write(const std::vector<unsigned char>& bytes) const
{
    if (!writeAll(master_, bytes)) {
        throw std::runtime_error("write to pty master failed");
    }
}

std::vector<unsigned char> Pty::readFor(double seconds) const
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    std::vector<unsigned char> got;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // Whole milliseconds only, so less than one left counts as time up.
        if (left.count() <= 0) {
            return got;
        }
        pollfd entry{master_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return got;
        }
        unsigned char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        // A hang-up or error ends the wait early; what had arrived is still returned.
        if (n <= 0) {
            return got;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
}

void Pty::closeMaster()
{
    // A second call, such as the destructor's after a test's own, finds -1 and does nothing.
    // Closing the old number again could hit a file opened since.
    if (master_ != -1) {
        ::close(master_);
        master_ = -1;
    }
}

int openDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count - 3; // ".", ".." and the directory's own descriptor
}

} // namespace testsupport
