#ifndef TESTS_SUPPORT_SIMULATED_MODULE_H
#define TESTS_SUPPORT_SIMULATED_MODULE_H

#include "pty_pair.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// The reboot command the module understands.
extern const std::vector<unsigned char> reboot_frame;

// Plays the module on the far side of a line (a pseudo-terminal's master, or
// a socket wired to an emulated UART): sends scripted bytes at scripted
// times, answers reboot frames with a scripted reply, talks on its own as
// real modules do, and records every byte it receives with its time. Times
// are seconds from start(). Script first, then start(); stop() plays the
// rest of the script and ends it, abandon() drops the rest and ends it.
//
// Left alone it hands each write over whole and at once. handOver() makes
// it a line instead: bytes leave at the line's rate and arrive in pieces,
// as a UART's receive FIFO or a USB bridge's packets hand them over.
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

    // How talk on its own sounds.
    enum class Talk {
        Silent,
        Heartbeat, // a line of one length on a timer: a status line, a burst
        Sentences, // GNSS sentences, a varying number of them each interval
        Stream,    // a log without pause, at the line's full rate
    };

    SimulatedModule& sendAt(double seconds, std::vector<unsigned char> bytes);
    // Answers reboot frames after `delay` seconds: `frames` of them, from
    // frame `first` on (a module still booting misses the ones before).
    SimulatedModule& answerFrames(std::vector<unsigned char> reply, double delay = 0.05, int frames = 1,
                                  int first = 1);
    // Restarts on each answered frame: `seconds` after the answer, says
    // `banner`, as a module back from its reboot.
    SimulatedModule& restartsWith(double seconds, std::vector<unsigned char> banner);
    // Bytes leave at `baud`, `bitsPerCharacter` bits each (start, data,
    // parity, stop), and reach the far side `piece` at a time, each piece
    // when its last byte has arrived. A full line drops what does not fit,
    // as an overrun would.
    SimulatedModule& handOver(int piece, int baud, int bitsPerCharacter = 10);
    // Talks on its own from `from` seconds on: a heartbeat of `length`
    // bytes, or sentences, every `interval` seconds; a stream without pause
    // (handed over a byte at a time unless handOver() said otherwise).
    SimulatedModule& talk(Talk kind, int length = 0, double interval = 1.0, double from = 0);
    // Closes the far side: the port sees a hang-up.
    SimulatedModule& hangUpAt(double seconds);
    // Plays a wire from the port's TX to its RX instead: every byte that
    // comes goes straight back.
    SimulatedModule& echoReceived();

    void start();
    void stop();
    // Stopped from outside (a run that is leaving): nothing more is sent.
    void abandon();

    std::vector<Received> received() const;
    std::vector<unsigned char> receivedBytes() const;
    // Everything it put on the line, in order.
    std::vector<unsigned char> sentBytes() const;
    // When each complete reboot frame arrived.
    std::vector<double> frameTimes() const;
    // The far side closed the line (an emulator that ended).
    bool lineGone() const { return lineGone_; }
    // What the times are counted from.
    std::chrono::steady_clock::time_point startedAt() const { return start_; }

private:
    struct Event {
        double at;
        std::vector<unsigned char> bytes;
        bool hangUp;
    };

    // What the wake pipe says to the thread.
    static constexpr char playRest = 1;
    static constexpr char dropRest = 2;
    // Into a script kept in time order, after what is due at the same time.
    static void schedule(std::vector<Event>& pending, Event event);
    void end(char how);
    void run();
    double now() const;
    // Puts bytes on the line: at once, or queued for the paced transmitter.
    void transmit(const std::vector<unsigned char>& bytes);
    // Hands over the pieces whose time has come; when the next is due.
    double handOverDue(double at);
    // What talking on its own adds at `at`; when it next talks.
    double talkDue(double at);
    // How long the next queued piece takes on the line.
    double nextPieceSeconds() const;
    // Forgets what the paced transmitter still holds.
    void dropQueued();

    int fd_;
    std::function<void()> hangUp_;
    std::vector<Event> events_;
    std::vector<unsigned char> reply_;
    double replyDelay_ = 0;
    int framesToAnswer_ = 0;
    int firstAnswered_ = 1;
    double restartSeconds_ = 0;
    std::vector<unsigned char> banner_;
    std::atomic<bool> lineGone_{false};
    bool echo_ = false;
    int piece_ = 0;
    int baud_ = 115200;
    int bitsPerCharacter_ = 10;
    Talk talk_ = Talk::Silent;
    int talkLength_ = 0;
    double talkInterval_ = 1.0;
    long talked_ = 0;          // heartbeats, epochs or log lines so far
    double nextTalkAt_ = 0;
    std::deque<unsigned char> outgoing_;
    double nextPieceAt_ = -1;  // < 0: the transmitter is idle
    std::chrono::steady_clock::time_point start_;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::vector<double> frameTimes_;
    std::vector<unsigned char> sent_;
};

std::vector<unsigned char> bytesOf(std::initializer_list<int> values);
std::vector<unsigned char> countingBytes(int count, int first = 1);

// What a talking module says: heartbeat number `n` of `length` bytes; epoch
// `n` of GNSS sentences; line `n` of a log. Each is numbered, so that where
// a program caught a piece of them can be told.
std::vector<unsigned char> heartbeatLine(long n, int length);
std::vector<unsigned char> gnssEpoch(long n);
std::vector<unsigned char> logLine(long n);

} // namespace testsupport

#endif
