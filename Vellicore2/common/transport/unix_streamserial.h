// Serial ports (POSIX terminals) as streams: a plain byte stream, and a packetized one that
// carries each packet in a COBS frame.
#pragma once

#include <cstdint>
#include <termios.h>

#include "tDefs.h"
#include "tStream.h"

#define TSERIAL_CHECK 0xBEEF
#define TSERIAL_PORT_NAME_SIZE 4096

// Record behind both serial stream kinds.
struct tSerialPort {
    int32_t speedIndex; // 0..7: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400
    char portName[TSERIAL_PORT_NAME_SIZE]; // device path, truncated to fit
    int32_t descriptor;                    // open port, -1 when closed
    struct termios savedSettings;          // found at opening, restored on delete
    struct termios settings;               // applied
    uint16_t check;                        // TSERIAL_CHECK while valid
    int32_t wakeFd;                        // eventfd that ends a wait early, -1 when none
};

// Opens the port and makes a plain stream of it. The port is set raw: 8 data bits (data
// mode 0) or 7 (data mode 1), 1 stop bit (stop mode 0) or 2 (stop mode 1), even parity or
// none, the speed of the index (any other index: speed 0, the hang-up speed), and reads that
// return at once with whatever is waiting.
// Get: one byte, tErrNotReady at once when none is waiting, tErrIO when the read fails.
// Put: one byte. Write: the whole block in one system write (tErrIO unless every byte was
// taken), then waits until the port has sent it. Delete: restores the settings found at
// opening and closes the port. The stream also has a readiness wait (poll on the port).
// Results: tErrParam for a null name or output, or a data or stop mode other than 0 or 1
// (the port is not touched); tErrNotFound when the device does not exist, tErrPermission
// when access is denied, tErrIO when it cannot be opened or set up; tErrMemory or
// tErrResource when the record or stream cannot be had. On failure *stream is null and the
// port closed.
tErr tStream_CreateSerial(const char* portName, int32_t speedIndex, bool parity, int32_t dataMode,
                          int32_t stopMode, tStream** stream);

// Same opening, wrapped in COBS frames (tStream_CreateCobsEncoding) for device links;
// reads wait for readiness through the port. On failure the port is closed and the record
// released.
tErr tStream_CreateSerial_Packetized(const char* portName, int32_t speedIndex, bool parity,
                                     int32_t dataMode, int32_t stopMode, tStream** stream);

// Device link over a serial port (COBS frames, no parity, 8 data bits, 1 stop bit) at one
// of the baud rates 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400. A link to the
// same serial number that already exists gets one more holder and is returned. The new link
// is started (threads running, route-on queued) but not synchronised; it cannot be remade
// by tLink_Reset. Returns the reference, or 0 for any other rate, a port that cannot be
// opened or a link that does not start (nothing is left in the link table).
tLinkRef tLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
