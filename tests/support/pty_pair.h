#ifndef TESTS_SUPPORT_PTY_PAIR_H
#define TESTS_SUPPORT_PTY_PAIR_H

#include <string>
#include <vector>

namespace testsupport {

// A pseudo-terminal pair standing in for a serial port: the program opens
// the slave by name, the test plays the far side on the master. Both ends
// are close-on-exec so that a child process holds only what it opens.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return name_; }
    int master() const { return master_; }
    // The test's own handle on the slave side, for reading back settings.
    int slave() const { return slave_; }

    // A descriptor on the port that this process holds besides the test's
    // own handles (an object under test's), or -1.
    int heldElsewhere() const;

    void write(const std::vector<unsigned char>& bytes) const;
    // Everything that reaches the far side within the given time.
    std::vector<unsigned char> readFor(double seconds) const;
    // Closes the far side: the port sees a hang-up.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// Writes every byte unless the descriptor refuses; false when it does.
bool writeAll(int fd, const std::vector<unsigned char>& bytes);

// Descriptors this process has open, from /proc/self/fd.
int openDescriptorCount();

} // namespace testsupport

#endif
