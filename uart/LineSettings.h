#ifndef UART_LINESETTINGS_H
#define UART_LINESETTINGS_H

#include <termios.h>

// The line options as values: each is a store/load pair over a termios
// record, so the mapping from the codes a user types to terminal flags can
// be checked without a device. UART reads the settings once, stores one
// option and applies the record once.
//
// A store returns false for a code it refuses and leaves the record as it
// was; it changes only its own option's bits. A load answers the code that
// the record holds.
namespace line_settings {

// The slowest rate in the speed table.
constexpr int slowest_baudrate = 300;

// Rates in bits per second from the speed table; any other is refused.
bool storeBaudrate(termios& settings, int rate);
// The table rate both directions run at, or -1.
int loadBaudrate(const termios& settings);

// 5 to 8 data bits.
bool storeDatabits(termios& settings, int bits);
int loadDatabits(const termios& settings);

// 0: one stop bit, 2: two; 1 and any other code are refused.
bool storeStopbits(termios& settings, int code);
int loadStopbits(const termios& settings);

// 0: none (checking off), 1: odd, 2: even, 3 and 4: none with the input
// flags left alone.
bool storeParity(termios& settings, int code);
// 0, 1 or 2: codes 3 and 4 read back as 0.
int loadParity(const termios& settings);

// Bytes unchanged both ways: no echo, editing, signals, translation or
// flow control; receiver on, modem lines ignored and dropped on the last
// close; a read returns what is there after at most 3 seconds.
void storeRawMode(termios& settings);

// Whether the driver kept a character size, parity or receiver state other
// than the one asked for (a USB bridge with no 6-bit characters keeps the
// old size and says nothing). Stop bits and PARODD are not compared, as
// glibc's own check does not.
bool keptByDriver(const termios& wanted, const termios& applied);

} // namespace line_settings

#endif
