#ifndef TESTS_SUPPORT_SIMULATED_MODULE_H
#define TESTS_SUPPORT_SIMULATED_MODULE_H

#include "pty_pair.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// The reboot command the module understands.
extern const std::vector<unsigned char> reboot_frame;

// Plays the module on the far side of a line (a pseudo-terminal's master, or
// a socket wired to an emulated UART): sends scripted bytes at scripted
// times, answers reboot frames with a scripted reply, and records every byte
// it receives with its time. Times are seconds from start(). Script first,
// then start(); stop() plays the rest of the script and ends it.
class SimulatedModule {
public:
    struct Received {
        double at;
        unsigned char byte;
    };

    explicit SimulatedModule(Pty& pty);
    // `hangUp` closes the line's descriptor when the script says so.
    SimulatedModule(int fd, std::function<void()> hangUp);
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule&) = delete;
    SimulatedModule& operator=(const SimulatedModule&) = delete;

    SimulatedModule& sendAt(double seconds, std::vector<unsigned char> bytes);
    // Answers each of the first `frames` reboot frames after `delay` seconds.
    SimulatedModule& answerFrames(std::vector<unsigned char> reply, double delay = 0.05, int frames = 1);
    // Closes the far side: the port sees a hang-up.
    SimulatedModule& hangUpAt(double seconds);
    // Plays a wire from the port's TX to its RX instead: every byte that
    // comes goes straight back.
    SimulatedModule& echoReceived();

    void start();
    void stop();

    std::vector<Received> received() const;
    std::vector<unsigned char> receivedBytes() const;
    // When each complete reboot frame arrived.
    std::vector<double> frameTimes() const;
    // What the times are counted from.
    std::chrono::steady_clock::time_point startedAt() const { return start_; }

private:
    struct Event {
        double at;
        std::vector<unsigned char> bytes;
        bool hangUp;
    };

    void run();
    double now() const;

    int fd_;
    std::function<void()> hangUp_;
    std::vector<Event> events_;
    std::vector<unsigned char> reply_;
    double replyDelay_ = 0;
    int framesToAnswer_ = 0;
    bool echo_ = false;
    std::chrono::steady_clock::time_point start_;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::vector<double> frameTimes_;
};

std::vector<unsigned char> bytesOf(std::initializer_list<int> values);
std::vector<unsigned char> countingBytes(int count, int first = 1);

} // namespace testsupport

#endif
