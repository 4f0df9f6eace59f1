// Client of the NXP LPC17xx ROM bootloader's serial in-system-programming protocol: text
// commands ended by CR LF, decimal numbers, a decimal status line per command, and data
// moved as uuencoded lines (UuCodec.h) with a byte-sum checkpoint every 20 lines.
//
// One object owns one serial port; the timed reads and writes on it are IspLine's, so a
// silent or garbling chip ends in an error code, never in a hang.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IspLine.h"
#include "tError.h"
#include "tStream.h"

// One flash sector of the LPC17xx: [start, start + size).
struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

// 16 sectors of 4 KiB from 0, 14 of 32 KiB from 0x10000, and the end record (0xFFFFFFFF, 0, 30).
extern const NXPSector NXP_LPC17XX_sectors[31];

class NXPSerialClass {
  public:
    static const int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz; announced in kHz as 14746
    static const int MAX_BYTES_PER_LINE = 45;
    static const int LINES_PER_CHECKSUM = 20;
    static const int MAX_READ_RETRY = 3;
    static const uint32_t WRITE_ADDRESS = 0x10001000;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    // Not connected, echo assumed on (the bootloader's state after synchronisation).
    NXPSerialClass();
    // Closes the port.
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens portName (8 data bits, no parity, 1 stop bit) at the first table rate not below
    // requestedRate (SelectBaudRate), closing any port held before. Returns 0, or the serial
    // stream's error (tErrNotFound, tErrPermission, tErrIO, ...) after logging it.
    tErr Connect(const char* portName, uint32_t requestedRate);
    // Uses a stream the caller made (a test double or an already opened port) instead of a
    // port; ownership passes, a stream held before is closed. The rate only sizes the waits.
    // tErrParam for a null stream.
    tErr AttachStream(tStream* s, uint32_t rate);
    // Closes the port. Returns 0.
    tErr Disconnect();

    // Synchronises with a freshly reset bootloader ("?", "Synchronized", the crystal in kHz).
    // 0 when every answer came; tErrIO when "OK" did not follow "Synchronized"; otherwise
    // the failed read's code (tErrNotReady for a chip that said nothing). About 100 ms at
    // most beyond the computed line waits.
    tErr Sync();
    // Reads the four words of the device serial number into deviceId. 0 once the command
    // was sent (the status is not judged; words that do not arrive read as 0).
    tErr GetDeviceID();
    // Each of these sends one command and checks its status line: 0 on CMD_SUCCESS,
    // tErrParam for any other code or a status line that does not arrive whole, or the
    // write error. Each waits at most about 110 ms for the status line.
    tErr Unlock();
    tErr SetEcho(bool on); // echoOn follows only a successful change
    tErr SetBaudRate(uint32_t rate);
    tErr Prepare(uint32_t firstSector, uint32_t lastSector); // tErrParam unsent when last < first
    tErr Erase(uint32_t firstSector, uint32_t lastSector);   // tErrParam unsent when last < first
    // Copies count bytes of RAM at ramAddress to flash at flashAddress. tErrParam unsent
    // unless flashAddress is a multiple of 256 and count one of 256, 512, 1024, 4096.
    tErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // Writes count bytes (non-zero, a multiple of 4) to RAM at address as uuencoded lines with
    // a checkpoint every 20 lines. 0 when every checkpoint was accepted; tErrTimeout after
    // the third RESEND of one block; tErrIO for any other answer (or none within ~2 s);
    // tErrParam for a bad count or a refused command. data is only read.
    tErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    // Reads count bytes (non-zero, a multiple of 4) from address into destination (count
    // bytes of room). 0 when every checkpoint matched; tErrTimeout after the third mismatch
    // of one block; tErrIO when lines stop arriving; tErrParam as for Write.
    tErr Read(uint32_t address, uint32_t count, uint8_t* destination);
    // Starts the code at address in Thumb mode. The bootloader's status comes before the jump:
    // tErrParam when it refused (the chip stays in the bootloader).
    tErr ExecuteFrom(uint32_t address);
    tErr GetPartNumber(int64_t& partNumber);
    tErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);

    // Name of the ISP return code in a status line ("CMD_SUCCESS", ...), "Unknown error"
    // for codes outside 0..19 and for text that holds no number. Constant text.
    static const char* GetErrorText(const char* statusLine);
    // The return code of a status line (automatic base), -1 when it holds no number.
    static int GetErrorIndex(const char* statusLine);
    // Sector holding address; 30 beyond the table.
    static uint32_t SectorFromAddress(uint32_t address);
    // n rounded up to 256, 512, 1024 or 4096; above 4096 n itself (logged), which
    // CopyToFlash refuses.
    static uint32_t CopyLength(uint32_t n);
    // Sum of the bytes as unsigned values.
    static int32_t sum(const uint8_t* bytes, size_t count);
    // Character of a six-bit value: value + 32, with 0 as the grave accent.
    static char uuchar(uint32_t value);
    // Encodes min(count, 45) bytes as one line (no line end) into out, which needs room for
    // 62 characters; the text is zero-terminated. Returns the bytes consumed.
    static size_t uuencode(char* out, const uint8_t* bytes, size_t count);
    // Decodes one line into out. Returns the bytes the line declares when all were decoded;
    // 0 when capacity is below that count; the bytes decoded so far when the line is too
    // short for its count (logged as "Error buffer overrun").
    static size_t uudecode(uint8_t* out, size_t capacity, const char* line);
    // The rate the port is opened with for a requested rate, and its index 0..7 in
    // 2400 ... 230400; above 230400: 9600 (index 2).
    static uint32_t SelectBaudRate(uint32_t requested, int32_t& index);

    tStream* stream = nullptr;
    bool echoOn = true;
    int32_t baudRate = 0;
    char portName[2048] = {0};
    uint32_t deviceId[4] = {0, 0, 0, 0};

  private:
    // The timed line I/O on this object's stream and rate.
    IspLine Line() const;
    tErr Send(const char* text, bool readEcho);
    // Writes a command and, with echo on, reads its echo back. Returns the write's code.
    tErr SendCommand(const char* text, int waitMs);
    // SendCommand with its failure logged after prefix ("Error Sending command").
    tErr SendLogged(const char* text, const char* prefix);
    // Sends a command and judges its status line: the write's code, tErrParam for a refusal
    // (logged with prefix when logRefusal), or 0.
    tErr Command(const char* text, const char* prefix, bool logRefusal);
    // Reads and judges a status line; logs a refusal with prefix. 0 or tErrParam.
    tErr CheckStatus(const char* prefix, bool logRefusal);
    // Reads a line of at most capacity - 1 bytes with the status line's tries; true when it
    // ended with CR LF.
    bool ReadStatusSizedLine(char* line, size_t capacity);
    // "P" or "E" over a sector range: tErrParam unsent when last < first.
    tErr SectorCommand(char letter, uint32_t first, uint32_t last);
    // The command that opens a Write ('W') or Read ('R') of count bytes at address, and its
    // status. tErrParam unsent for a count that is 0 or no multiple of 4, or no buffer.
    tErr OpenTransfer(char letter, uint32_t address, uint32_t count, const void* buffer,
                      const char* prefix);
    // The number line that follows a part-number status, logged.
    tErr ReadPartNumber(int64_t& partNumber);
    // After a "?" that came back as its echo instead of "Synchronized": whether the chip is
    // already in command mode (synchronised earlier in this power cycle), whether it echoes
    // each character, whole lines or nothing. Ends the line the "?" began and reads what comes
    // back: only an invalid-command status says it is an ISP chip in command mode (anything
    // else, and nothing more is sent). Then asks for the part identifier; a status 0 and a
    // number line say yes. Learns the chip's echo setting on the way (echoOn).
    bool InCommandMode();
    // Ends the line a "?" began; true when the chip refuses it as an invalid command.
    bool RefusesLineEnd();
    // Asks for the part identifier without knowing the chip's echo setting; echo tells
    // whether the command came back. 0, tErrParam for a refusal, tErrIO for a broken answer,
    // or the send's code.
    tErr ProbePartNumber(int64_t& partNumber, bool& echo);
};
