/*
 * Plays the far end of a serial line on a thread of its own: it sends bytes at set times, answers
 * a fixed frame, can echo, talk unprompted or hang up, and records the traffic. The script must be
 * set up before start, because the thread reads those fields without a lock. stop and abandon wake
 * the thread through a pipe and join it. The recorded bytes and times are guarded by mutex_, so
 * they can be read during a run. The free functions at the end build test data, some of which the
 * thread itself sends as talk.
 */
#include "simulated_module.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {

const std::vector<unsigned char> reboot_frame = {0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA};

// The descriptor is taken once, here, and the hang-up refers back to pty, which must therefore
// outlive this object.
SimulatedModule::SimulatedModule(Pty& pty) : SimulatedModule(pty.master(), [&pty] { pty.closeMaster(); }) {}

SimulatedModule::SimulatedModule(int fd, std::function<void()> hangUp) : fd_(fd), hangUp_(std::move(hangUp))
{
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
}

// The thread must be joined before the pipe it polls is closed. fd_ is left open, as it belongs to
// the caller.
SimulatedModule::~SimulatedModule()
{
    stop();
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

SimulatedModule& SimulatedModule::sendAt(double seconds, std::vector<unsigned char> bytes)
{
    events_.push_back({seconds, std::move(bytes), false});
    return *this;
}

// Frames are counted from 1: with frames 2 and first 3, the third and fourth are answered and the
// others only recorded.
SimulatedModule& SimulatedModule::answerFrames(std::vector<unsigned char> reply, double delay, int frames, int first)
{
    reply_ = std::move(reply);
    replyDelay_ = delay;
    framesToAnswer_ = frames;
    firstAnswered_ = first;
    return *this;
}

// The time runs from the reply, not from the frame: a reply delay of 0.1 and 2 seconds here put
// the banner 2.1 seconds after the frame. An empty banner sends nothing.
SimulatedModule& SimulatedModule::restartsWith(double seconds, std::vector<unsigned char> banner)
{
    restartSeconds_ = seconds;
    banner_ = std::move(banner);
    return *this;
}

// A piece of 0 means no pacing: bytes are written at once. Otherwise baud must not be 0, as the
// time of a piece is divided by it.
SimulatedModule& SimulatedModule::handOver(int piece, int baud, int bitsPerCharacter)
{
    piece_ = piece;
    baud_ = baud;
    bitsPerCharacter_ = bitsPerCharacter;
    return *this;
}

// Only Heartbeat uses the length, and Stream ignores the interval. For the other talking kinds the
// interval must be above zero, or the catching-up loop in talkDue would not end.
SimulatedModule& SimulatedModule::talk(Talk kind, int length, double interval, double from)
{
    talk_ = kind;
    talkLength_ = length;
    talkInterval_ = interval;
    nextTalkAt_ = from;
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
    // Script calls may come in any order of time; events at the same time keep the order of the
    // calls.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    if (talk_ == Talk::Stream && piece_ == 0) {
        piece_ = 1; // a line's own pace: without it a stream has no end
    }
    if (piece_ > 0) {
        // A paced line never waits for its far side: what does not fit is
        // lost, as on a real line.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    start_ = std::chrono::steady_clock::now();
    // Last, so that the thread finds the sorted events, the pace and the start time in place.
    thread_ = std::thread([this] { run(); });
}

void SimulatedModule::stop()
{
    end(playRest);
}

void SimulatedModule::abandon()
{
    end(dropRest);
}

// The byte written tells run whether to play or drop the remaining events. Once joined, or if
// never started, the thread is not joinable, so a later call, the destructor's included, does
// nothing.
void SimulatedModule::end(char how)
{
    if (thread_.joinable()) {
        (void)!::write(wakePipe_[1], &how, 1);
        thread_.join();
    }
}

double SimulatedModule::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// Time on the wire for the next piece: 16 bytes of 10 bits at 9600 baud take 160 / 9600, about
// 16.7 ms. A shorter last piece takes proportionally less.
double SimulatedModule::nextPieceSeconds() const
{
    return static_cast<double>(std::min<size_t>(piece_, outgoing_.size()) * bitsPerCharacter_) / baud_;
}

// A negative nextPieceAt_ goes with an empty queue. Both must change together: transmit starts the
// clock only when it is negative, and handOverDue stops on it.
void SimulatedModule::dropQueued()
{
    outgoing_.clear();
    nextPieceAt_ = -1;
}

void SimulatedModule::transmit(const std::vector<unsigned char>& bytes)
{
    if (bytes.empty()) {
        return;
    }
    if (piece_ == 0) {
        // A far end that is gone refuses; the script goes on regardless.
        if (writeAll(fd_, bytes)) {
            // Locked only after the write, which may block, so that a test reading the records is
            // not held up by it.
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        }
        return;
    }
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    // Only an idle line starts the clock, and its first piece is due after its own time on the
    // wire. Bytes added to a busy queue leave the schedule alone.
    if (nextPieceAt_ < 0) {
        nextPieceAt_ = now() + nextPieceSeconds();
    }
}

double SimulatedModule::handOverDue(double at)
{
    while (nextPieceAt_ >= 0 && nextPieceAt_ <= at) {
        const size_t count = std::min<size_t>(piece_, outgoing_.size());
        const std::vector<unsigned char> piece(outgoing_.begin(), outgoing_.begin() + static_cast<long>(count));
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<long>(count));
        const ssize_t n = ::write(fd_, piece.data(), piece.size());
        if (n > 0) {
            // Only what the descriptor accepted counts as sent; the rest of the piece has already
            // left the queue.
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.insert(sent_.end(), piece.begin(), piece.begin() + n);
        }
        // Counted from the time the piece was due, not from now, so lateness does not add up. With
        // 10 ms pieces due from 1.000 and a wake-up at 1.025, three go out and the next is due at
        // 1.030.
        nextPieceAt_ = outgoing_.empty() ? -1 : nextPieceAt_ + nextPieceSeconds();
    }
    return nextPieceAt_;
}

// Queues the talk due by the given time and returns when to call again, or -1 for never.
double SimulatedModule::talkDue(double at)
{
    switch (talk_) {
    case Talk::Silent:
        return -1;
    case Talk::Stream:
        if (at < nextTalkAt_) {
            return nextTalkAt_;
        }
        // Kept a line ahead of the transmitter, which sets the pace. Due
        // again with its next piece: a late wake-up that hands over every
        // queued piece at once must find the queue filled again.
        while (outgoing_.size() < 2 * static_cast<size_t>(piece_)) {
            transmit(logLine(talked_++));
        }
        return nextPieceAt_;
    case Talk::Heartbeat:
    case Talk::Sentences:
        // After a late wake-up each missed line is still queued, so the numbers in the talk have
        // no gaps.
        while (nextTalkAt_ <= at) {
            transmit(talk_ == Talk::Heartbeat ? heartbeatLine(talked_, talkLength_) : gnssEpoch(talked_));
            ++talked_;
            nextTalkAt_ += talkInterval_;
        }
        return nextTalkAt_;
    }
    return -1;
}

// Inserts after events of the same time, which keeps pending sorted and ties in order of arrival.
void SimulatedModule::schedule(std::vector<Event>& pending, Event event)
{
    pending.insert(std::upper_bound(pending.begin(), pending.end(), event,
                                    [](const Event& a, const Event& b) { return a.at < b.at; }),
                   std::move(event));
}

void SimulatedModule::run()
{
    // The thread's own copy, since replies are added to it and played events removed; events_
    // keeps the script as given.
    std::vector<Event> pending = events_;
    std::vector<unsigned char> window;
    bool hungUp = false;
    bool stopping = false;
    int frames = 0;
    int answered = 0;
    // Once asked to stop: play the rest of the script, then collect what is
    // still on its way until the line has been quiet for a moment.
    constexpr double quiet = 0.05;
    double quietUntil = 0;
    // Remembered here because a stop request sets talk_ to Silent before the final flush asks.
    const bool talks = talk_ != Talk::Silent;
    for (;;) {
        // Earliest time at which something is due; -1 while nothing is.
        double next = -1;
        const auto sooner = [&next](double at) {
            if (at >= 0 && (next < 0 || at < next)) {
                next = at;
            }
        };
        if (!pending.empty()) {
            sooner(pending.front().at);
        }
        // Before the hand-over, so that a stream's queue is filled when its pieces fall due.
        if (!hungUp && !stopping) {
            sooner(talkDue(now()));
        }
        if (!hungUp) {
            sooner(handOverDue(now()));
        }
        if (stopping) {
            sooner(quietUntil);
        }
        timespec wait{};
        if (next >= 0) {
            const double seconds = std::max(0.0, next - now());
            wait.tv_sec = static_cast<time_t>(seconds);
            wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
        }
        pollfd fds[2] = {{stopping ? -1 : wakePipe_[0], POLLIN, 0}, {hungUp ? -1 : fd_, POLLIN, 0}};
        // The timespec allows waits finer than a millisecond, which short pieces need. With
        // nothing due there is no timeout: only a stop request or the line ends the wait. An entry
        // of -1 is skipped.
        ppoll(fds, 2, next >= 0 ? &wait : nullptr, nullptr);
        if (fds[0].revents != 0) {
            // If the read brings nothing, the rest of the script is played.
            char how = playRest;
            if (::read(wakePipe_[0], &how, 1) == 1 && how == dropRest) {
                pending.clear();
            }
            stopping = true;
            quietUntil = now() + quiet;
            // Talk on its own ends with the run; what it queued is not sent.
            dropQueued();
            talk_ = Talk::Silent;
        }
        if (!hungUp && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char buffer[256];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            const double at = now();
            // A paced line is non-blocking, and a wake-up without data is not a hang-up.
            if (n < 0 && errno == EAGAIN) {
                continue;
            }
            if (n <= 0) {
                hungUp = true; // the other end went away: stop listening
                lineGone_ = true;
                dropQueued();
                continue;
            }
            // Each arrival extends the wait after a stop: stopped at 10.00 with bytes at 10.04,
            // the line counts as quiet from 10.09.
            quietUntil = at + quiet;
            if (echo_) {
                transmit(std::vector<unsigned char>(buffer, buffer + n));
            }
            // Taken after the echo, because transmit locks the same mutex and a std::mutex cannot
            // be locked twice by one thread.
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                received_.push_back({at, buffer[i]});
                window.push_back(buffer[i]);
                // Holds the latest bytes, at most a frame's length, so a frame is found at any
                // offset and when split between reads.
                if (window.size() > reboot_frame.size()) {
                    window.erase(window.begin());
                }
                if (window == reboot_frame) {
                    frameTimes_.push_back(at);
                    if (++frames >= firstAnswered_ && answered < framesToAnswer_) {
                        ++answered;
                        schedule(pending, {at + replyDelay_, reply_, false});
                        if (!banner_.empty()) {
                            schedule(pending, {at + replyDelay_ + restartSeconds_, banner_, false});
                        }
                    }
                    // The frame begins and ends with 0xAA. Starting empty keeps the closing byte
                    // of one from also serving as the first byte of the next.
                    window.clear();
                }
            }
        }
        while (!pending.empty() && pending.front().at <= now()) {
            const Event event = pending.front();
            pending.erase(pending.begin());
            // With the line gone, due events are discarded but still used up, so that a stop can
            // finish.
            if (hungUp) {
                continue;
            }
            if (event.hangUp) {
                // Runs on this thread and, for a Pty, closes the master. The flag set next keeps
                // the loop from using fd_ again.
                hangUp_();
                hungUp = true;
            } else {
                transmit(event.bytes);
            }
        }
        // Without a stop request the thread stays on after the script has ended, still listening
        // and answering. After one, the remaining events keep their set times, so stop can take as
        // long as the script does.
        if (stopping && pending.empty() && now() >= quietUntil) {
            if (talks && !hungUp) {
                // What the far side has not taken yet (an emulator's UART
                // takes it only while its port is open) would reach the
                // next program to open the port.
                tcflush(fd_, TCOFLUSH);
            }
            return;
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
    // received() takes the lock and returns a copy; holding the lock here as well would deadlock.
    for (const auto& r : received()) {
        bytes.push_back(r.byte);
    }
    return bytes;
}

std::vector<unsigned char> SimulatedModule::sentBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<double> SimulatedModule::frameTimes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frameTimes_;
}

// Values are reduced modulo 256: 300 becomes 44 and -1 becomes 255.
std::vector<unsigned char> bytesOf(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

std::vector<unsigned char> countingBytes(int count, int first)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Wraps after 255: ten bytes from 250 run 250 to 255, then 0 to 3.
        bytes.push_back(static_cast<unsigned char>(first + i));
    }
    return bytes;
}

namespace {

std::vector<unsigned char> bytesOfText(const std::string& text)
{
    return {text.begin(), text.end()};
}

// One NMEA sentence: $, the body, * and its checksum, CR LF.
std::string sentence(const std::string& body)
{
    // The exclusive or of the body's characters, without $ and *: for AB, 0x41 ^ 0x42 gives
    // $AB*03.
    unsigned checksum = 0;
    for (char c : body) {
        checksum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
    return "$" + body + tail;
}

} // namespace

// The length covers the whole line with its CR LF: number 7 at length 10 gives HB7, then a comma,
// four dots and the line end. A short length cuts into the number.
std::vector<unsigned char> heartbeatLine(long n, int length)
{
    std::string line = "HB" + std::to_string(n) + ",";
    line.resize(static_cast<size_t>(std::max(length, 0)), '.');
    if (length >= 2) {
        line.replace(line.size() - 2, 2, "\r\n");
    }
    return bytesOfText(line);
}

std::vector<unsigned char> gnssEpoch(long n)
{
    char clock[16];
    // One epoch a second, starting at noon: 3725 gives 130205.00.
    snprintf(clock, sizeof clock, "%02ld%02ld%02ld.00", (12 + n / 3600) % 24, n / 60 % 60, n % 60);
    const std::string time = clock;
    // Satellites come and go: from one to three GSV sentences an epoch.
    const int inView = 4 + static_cast<int>(n % 9);
    // Four satellites to a sentence, rounded up: 9 in view need three, the last with one
    // satellite. At least four are in view, so those named in the GSA sentence exist.
    const int gsv = (inView + 3) / 4;
    std::string epoch = sentence("GPGGA," + time + ",3150.7827,N,11711.9297,E,1," + std::to_string(inView) +
                                 ",1.0,49.6,M,-3.5,M,,");
    epoch += sentence("GPRMC," + time + ",A,3150.7827,N,11711.9297,E,0.02,31.66,020127,,,A");
    epoch += sentence("GPGSA,A,3,01,02,03,04,,,,,,,,,1.8,1.0,1.5");
    for (int i = 1; i <= gsv; ++i) {
        std::string body = "GPGSV," + std::to_string(gsv) + "," + std::to_string(i) + "," + std::to_string(inView);
        for (int sat = (i - 1) * 4 + 1; sat <= std::min(inView, i * 4); ++sat) {
            char fields[24];
            // Number, elevation, azimuth and signal strength, worked out from the number alone so
            // that a satellite looks the same in each epoch: 9 gives ,09,55,333,23.
            snprintf(fields, sizeof fields, ",%02d,%02d,%03d,%02d", sat, 10 + sat * 5 % 80, sat * 37 % 360,
                     20 + sat * 7 % 30);
            body += fields;
        }
        epoch += sentence(body);
    }
    epoch += sentence("GPVTG,31.66,T,,M,0.02,N,0.04,K,A");
    return bytesOfText(epoch);
}

std::vector<unsigned char> logLine(long n)
{
    static const char* const events[] = {"link up", "rssi -71 dBm", "registered on network 46000",
                                         "sim ready", "signal quality 23,99"};
    char number[16];
    snprintf(number, sizeof number, "%06ld", n);
    return bytesOfText(std::string("log ") + number + ": " + events[n % 5] + "\r\n");
}

} // namespace testsupport
