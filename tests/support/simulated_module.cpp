/*
 * Acts as a scripted peer on a serial line, from a thread of its own. The chained setters fill the
 * event list and the reply settings; start sorts the events, fixes time zero and launches run,
 * which polls the line and a wake pipe, plays the events that are due and records what arrives.
 * The mutex covers the received bytes and frame times, which can be copied out while the thread
 * runs. The script fields have no such cover between setters and thread, so they must be set
 * before start.
 */
#include "simulated_module.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport {

const std::vector<unsigned char> reboot_frame = {0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA};

// Hanging up goes through closeMaster, so the Pty knows its master is closed and does not close it
// again. The Pty is captured by reference and must outlive this object.
SimulatedModule::SimulatedModule(Pty& pty) : SimulatedModule(pty.master(), [&pty] { pty.closeMaster(); }) {}

SimulatedModule::SimulatedModule(int fd, std::function<void()> hangUp) : fd_(fd), hangUp_(std::move(hangUp))
{
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
}

SimulatedModule::~SimulatedModule()
{
    // The thread polls the pipe, so it has to be joined before the pipe's ends are closed.
    stop();
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

SimulatedModule& SimulatedModule::sendAt(double seconds, std::vector<unsigned char> bytes)
{
    events_.push_back({seconds, std::move(bytes), false});
    return *this;
}

SimulatedModule& SimulatedModule::answerFrames(std::vector<unsigned char> reply, double delay, int frames)
{
    reply_ = std::move(reply);
    replyDelay_ = delay;
    framesToAnswer_ = frames;
    return *this;
}

SimulatedModule& SimulatedModule::hangUpAt(double seconds)
{
    events_.push_back({seconds, {}, true});
    return *this;
}

SimulatedModule& SimulatedModule::echoReceived()
{
    echo_ = true;
    return *this;
}

void SimulatedModule::start()
{
    // A stable sort keeps events with the same time in the order the script named them.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    // Set before the thread exists, because run measures every event against it.
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
}

void SimulatedModule::stop()
{
    // False before start and after an earlier stop, so the destructor may follow an explicit stop.
    if (thread_.joinable()) {
        const char wake = 1;
        (void)!::write(wakePipe_[1], &wake, 1);
        thread_.join();
    }
}

double SimulatedModule::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void SimulatedModule::run()
{
    std::vector<Event> pending = events_;
    std::vector<unsigned char> window;
    bool hungUp = false;
    bool stopping = false;
    // Once asked to stop: play the rest of the script, then collect what is
    // still on its way until the line has been quiet for a moment.
    constexpr int quietMs = 50;
    for (;;) {
        int waitMs = stopping ? quietMs : -1;
        if (!pending.empty()) {
            // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on zero waits. An
            // overdue event would give a negative wait, which poll takes as no limit, hence the
            // floor of 0.
            waitMs = std::max(0, static_cast<int>(std::ceil((pending.front().at - now()) * 1000)));
        }
        // poll skips negative descriptors. The wake byte is not read, so the pipe would stay ready
        // and end every later poll at once; the line is dropped after a hang-up because its
        // descriptor may be closed.
        pollfd fds[2] = {{stopping ? -1 : wakePipe_[0], POLLIN, 0}, {hungUp ? -1 : fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, waitMs);
        if (fds[0].revents != 0) {
            stopping = true;
        }
        // With no events pending, a poll that returns 0 means the line was quiet for the whole of
        // quietMs.
        if (stopping && ready == 0 && pending.empty()) {
            return;
        }
        if (!hungUp && fds[1].revents != 0) {
            unsigned char buffer[256];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // One time for the whole read: bytes that arrive in one chunk share it.
            const double at = now();
            if (n <= 0) {
                hungUp = true; // the other end went away: stop listening
                continue;
            }
            if (echo_) {
                writeAll(fd_, std::vector<unsigned char>(buffer, buffer + n));
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                received_.push_back({at, buffer[i]});
                window.push_back(buffer[i]);
                // The window holds the last 8 bytes, as many as the frame has, so a frame is found
                // even when it follows stray bytes or is split over two reads.
                if (window.size() > reboot_frame.size()) {
                    window.erase(window.begin());
                }
                if (window == reboot_frame) {
                    frameTimes_.push_back(at);
                    if (framesToAnswer_ > 0) {
                        --framesToAnswer_;
                        Event reply{at + replyDelay_, reply_, false};
                        // Keeps the list in time order: a frame at 1.00 with a delay of 0.05 is
                        // answered at 1.05, ahead of an event at 2. On equal times the reply goes
                        // after the scripted event.
                        pending.insert(std::upper_bound(pending.begin(), pending.end(), reply,
                                                        [](const Event& a, const Event& b) { return a.at < b.at; }),
                                       reply);
                    }
                    // The frame starts and ends with 0xAA; without the clear, the closing byte of
                    // one frame could also count as the first byte of the next.
                    window.clear();
                }
            }
        }
        while (!pending.empty() && pending.front().at <= now()) {
            const Event event = pending.front();
            pending.erase(pending.begin());
            // Events left after a hang-up are still taken off the list, otherwise it would not
            // empty and stop would wait for good.
            if (hungUp) {
                continue;
            }
            if (event.hangUp) {
                hangUp_();
                hungUp = true;
            } else if (!event.bytes.empty()) {
                // A far end that is gone refuses; the script goes on regardless.
                writeAll(fd_, event.bytes);
            }
        }
    }
}

std::vector<SimulatedModule::Received> SimulatedModule::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<unsigned char> SimulatedModule::receivedBytes() const
{
    std::vector<unsigned char> bytes;
    // received locks and returns a copy. Locking here as well would deadlock, since the mutex is
    // not recursive.
    for (const auto& r : received()) {
        bytes.push_back(r.byte);
    }
    return bytes;
}

std::vector<double> SimulatedModule::frameTimes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frameTimes_;
}

std::vector<unsigned char> bytesOf(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

// Values wrap after 255: 300 bytes from 1 run 1 to 255, then 0, 1 and on up to 44. A negative
// count is not allowed, as it would turn into a huge size for reserve.
std::vector<unsigned char> countingBytes(int count, int first)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<unsigned char>(first + i));
    }
    return bytes;
}

} // namespace testsupport
