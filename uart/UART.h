#ifndef UART_UART_H
#define UART_UART_H

#include <string>

// A serial port in raw mode: open/close, line parameters set from small
// integer codes, and timed transfers.
//
// Results, once for all operations:
//  - configuration calls return false when a value is refused or a system
//    call fails (setBaudrate also returns true for a rate it cannot apply);
//  - send() returns the bytes written, or -1 when the transmitter status
//    cannot be read;
//  - receive() returns the bytes stored, or a negative value with errno set
//    when waiting or reading failed.
// Nothing here throws. Failed system calls are reported with perror().
class UART {
public:
    UART();
    // Deliberately leaves the descriptor alone: whoever opens the port
    // closes it.
    virtual ~UART();

    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    void setDeviceName(const std::string& name);
    bool open();
    bool open(const char* path);
    void close();

    bool setBaudrate(int rate);
    bool setDatabits(int bits);
    bool setStopbits(int code);
    bool setParity(int code);
    bool setParameter(int rate, int bits, int stopCode, int parityCode);

    int getBaudrate() const { return baudrate; }
    int getDatabits() const { return databits; }
    int getStopbits() const { return stopbits; }
    int getParity() const { return parity; }
    void printParam() const;

    int send(const unsigned char* data, int len);
    // timeout: whole seconds for the whole call; 0 means half a second and
    // a single read; negative means no limit.
    int receive(unsigned char* data, int len, int timeout);

    // Polls of a busy transmitter that send() allows before giving up on
    // the drain wait, for a recorded rate.
    static int drainPollLimit(int rate);

private:
    bool init();

    std::string deviceName;
    int baudrate;
    int databits;
    int stopbits;
    int parity;
    int fd;
};

#endif
