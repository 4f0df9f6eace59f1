#include "NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "unix_streamserial.h"
#include "unix_time.h"

namespace {

const uint32_t sRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
const size_t sStatusCapacity = 1024;
const int sStatusTries = 100;
const int sWordTries = 100;
const int sChecksumTries = 2000;
const int sEchoTries = 100;
// How long a reply may come late past its computed wait (a busy host runs the far side late;
// a USB-serial adapter holds bytes for its latency timer). A chip that says nothing costs it
// once per reply.
const uint32_t sResponseGraceMs = 500;
// The answer of a chip in command mode to a line end: an invalid-command status, at once.
const uint32_t sLineEndAnswerMs = 250;
// Every read loop also ends by byte count and by time, so a line that keeps sending junk
// (bytes that never match, never end a line, or are skipped) ends as surely as a silent
// one: bytes read beyond what the loop can use, and time beyond its tries and the line time.
const size_t sJunkBytes = 64;
const uint64_t sLoopGraceMs = 500;
// A failed read of an echo or a line costs a try only once the bytes have had this long to
// come: a USB-serial adapter holds them back for its latency timer, and a busy host may run
// the far side late, so tries of 1 ms alone can run out before a healthy chip's answer.
const uint64_t sMinReplyWaitMs = 500;

// Logs bytes as hex and as characters (CR and LF spelled out, other unprintables blank).
void _trace(const char* title, const uint8_t* bytes, size_t n) {
    if ((Log::package_bitmask & DEBUG_NXPSerial_SR) == 0)
        return;
    std::string hex, text;
    char b[8];
    for (size_t i = 0; i < n && i < 600; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        hex += b;
        if (bytes[i] == '\r')
            text += "\\r";
        else if (bytes[i] == '\n')
            text += "\\n";
        else
            text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
    }
    Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]\n", title, hex.c_str(), text.c_str());
}

} // namespace

const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000000, 0x1000, 0},  {0x00001000, 0x1000, 1},  {0x00002000, 0x1000, 2},
    {0x00003000, 0x1000, 3},  {0x00004000, 0x1000, 4},  {0x00005000, 0x1000, 5},
    {0x00006000, 0x1000, 6},  {0x00007000, 0x1000, 7},  {0x00008000, 0x1000, 8},
    {0x00009000, 0x1000, 9},  {0x0000A000, 0x1000, 10}, {0x0000B000, 0x1000, 11},
    {0x0000C000, 0x1000, 12}, {0x0000D000, 0x1000, 13}, {0x0000E000, 0x1000, 14},
    {0x0000F000, 0x1000, 15}, {0x00010000, 0x8000, 16}, {0x00018000, 0x8000, 17},
    {0x00020000, 0x8000, 18}, {0x00028000, 0x8000, 19}, {0x00030000, 0x8000, 20},
    {0x00038000, 0x8000, 21}, {0x00040000, 0x8000, 22}, {0x00048000, 0x8000, 23},
    {0x00050000, 0x8000, 24}, {0x00058000, 0x8000, 25}, {0x00060000, 0x8000, 26},
    {0x00068000, 0x8000, 27}, {0x00070000, 0x8000, 28}, {0x00078000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30}};

const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error"};

uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate) {
    if (rate == 0)
        return 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(n) * 9000 + 18000) / rate + 1);
}

// ---- pure helpers ----

uint32_t NXPSerialClass::SelectBaudRate(uint32_t requested, int32_t& index) {
    for (int32_t i = 0; i < 8; ++i) {
        if (sRates[i] >= requested) {
            index = i;
            return sRates[i];
        }
    }
    index = 2;
    return sRates[2];
}

int NXPSerialClass::GetErrorIndex(const char* statusLine) {
    if (statusLine == nullptr)
        return -1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(statusLine, &end, 0);
    if (end == statusLine || errno != 0 || v < -1000000 || v > 1000000)
        return -1;
    return static_cast<int>(v);
}

const char* NXPSerialClass::GetErrorText(const char* statusLine) {
    int code = GetErrorIndex(statusLine);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPSector& s : NXP_LPC17XX_sectors) {
        if (s.size == 0)
            break;
        if (address >= s.start && address - s.start < s.size)
            return s.number;
    }
    return 30;
}

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    static const uint32_t kSizes[] = {256, 512, 1024, 4096};
    for (uint32_t s : kSizes)
        if (n <= s)
            return s;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

int32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
    uint32_t total = 0; // unsigned arithmetic: wraps instead of overflowing
    for (size_t i = 0; i < count; ++i)
        total += bytes[i];
    return static_cast<int32_t>(total);
}

char NXPSerialClass::uuchar(uint32_t value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t count) {
    size_t n = count < static_cast<size_t>(MAX_BYTES_PER_LINE) ? count : MAX_BYTES_PER_LINE;
    size_t o = 0;
    out[o++] = uuchar(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        uint8_t g[3] = {bytes[i], i + 1 < n ? bytes[i + 1] : uint8_t(0),
                        i + 2 < n ? bytes[i + 2] : uint8_t(0)};
        out[o++] = uuchar(g[0] >> 2);
        out[o++] = uuchar(((g[0] & 0x03) << 4) | (g[1] >> 4));
        out[o++] = uuchar(((g[1] & 0x0F) << 2) | (g[2] >> 6));
        out[o++] = uuchar(g[2] & 0x3F);
    }
    out[o] = '\0';
    return n;
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
    if (line == nullptr || line[0] == '\0')
        return 0;
    auto six = [](char c) { return static_cast<uint8_t>((static_cast<uint8_t>(c) - 32) & 0x3F); };
    size_t n = six(line[0]);
    if (capacity < n)
        return 0;
    size_t len = std::strlen(line);
    size_t done = 0;
    for (size_t pos = 1; done < n; pos += 4) {
        if (pos + 4 > len) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            return done;
        }
        uint8_t c0 = six(line[pos]), c1 = six(line[pos + 1]), c2 = six(line[pos + 2]),
                c3 = six(line[pos + 3]);
        uint8_t g[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                        static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                        static_cast<uint8_t>((c2 << 6) | c3)};
        for (int k = 0; k < 3 && done < n; ++k)
            out[done++] = g[k];
    }
    return done;
}

// ---- lifecycle ----

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

tErr NXPSerialClass::Connect(const char* name, uint32_t requestedRate) {
    Disconnect();
    if (name == nullptr)
        return tErrParam;
    int32_t index = 0;
    baudRate = static_cast<int32_t>(SelectBaudRate(requestedRate, index));
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", name,
             static_cast<int>(index), static_cast<int>(baudRate));
    tErr e = tStream_CreateSerial(name, index, false, 0, 0, &stream);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", name,
                 tError_GetErrorText(e));
        stream = nullptr;
        return e;
    }
    std::snprintf(portName, sizeof portName, "%s", name);
    return tErrNone;
}

tErr NXPSerialClass::AttachStream(tStream* s, uint32_t rate) {
    if (s == nullptr)
        return tErrParam;
    Disconnect();
    stream = s;
    baudRate = static_cast<int32_t>(rate);
    return tErrNone;
}

tErr NXPSerialClass::Disconnect() {
    if (stream != nullptr)
        tStream_Destroy(&stream);
    stream = nullptr;
    return tErrNone;
}

// ---- byte level ----

tErr NXPSerialClass::ReadByte(uint8_t& byte) {
    if (stream == nullptr)
        return tErrParam;
    return tStream_Read(stream, &byte, 1);
}

tErr NXPSerialClass::Send(const char* text, bool readEcho) {
    if (stream == nullptr)
        return tErrParam;
    size_t len = std::strlen(text);
    _trace("Sending:[", reinterpret_cast<const uint8_t*>(text), len);
    tErr e = tStream_Write(stream, reinterpret_cast<const uint8_t*>(text), len);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", tError_GetErrorText(e));
        return e;
    }
    if (readEcho && len > 1) {
        size_t got = 0;
        GetEcho(text, len - 1, got);
    }
    return e;
}

tErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    if (stream == nullptr)
        return tErrParam;
    size_t len = std::strlen(text);
    _trace("Sending:[", reinterpret_cast<const uint8_t*>(text), len);
    tErr e = tStream_Write(stream, reinterpret_cast<const uint8_t*>(text), len);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", tError_GetErrorText(e));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", tError_GetErrorText(e));
        return e;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        tTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (echoOn && len > 1) {
        size_t got = 0;
        GetEcho(text, len - 1, got);
        if (got < len - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(got), static_cast<int>(len));
    }
    return e;
}

uint64_t NXPSerialClass::LoopDeadline(size_t bytes, int tries) const {
    return tTime_GetMSTicks() + static_cast<uint64_t>(tries > 0 ? tries : 0) +
           WAIT_TIME_MS(static_cast<uint32_t>(bytes), static_cast<uint32_t>(baudRate)) +
           sLoopGraceMs;
}

tErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t& count) {
    count = 0;
    int failed = 0;
    size_t dropped = 0;
    const uint64_t start = tTime_GetMSTicks();
    const uint64_t deadline = LoopDeadline(length + sJunkBytes, sEchoTries) + sMinReplyWaitMs;
    while (count < length && failed < sEchoTries) {
        if (dropped > sJunkBytes || tTime_GetMSTicks() > deadline) {
            Log::log(DEBUG_NXPSerial_E, "GetEcho() gave up after %d stray bytes\n",
                     static_cast<int>(dropped));
            break;
        }
        uint8_t b = 0;
        tErr e = ReadByte(b);
        if (e != tErrNone) {
            if (tTime_GetMSTicks() - start >= sMinReplyWaitMs)
                ++failed;
            tTime_MSSleep(1);
            continue;
        }
        if (b == static_cast<uint8_t>(expected[count])) {
            ++count;
        } else {
            ++dropped;
            Log::log(DEBUG_NXPSerial_E, "GetEcho() dropped [%02X] expected [%02X]\n", b,
                     static_cast<uint8_t>(expected[count]));
        }
    }
    return count == length ? tErrNone : tErrTimeout;
}

tErr NXPSerialClass::GetLine(char* buffer, size_t capacity, size_t& count, int tries,
                             bool* terminated) {
    static const char kTerm[] = "\r\n";
    count = 0;
    int match = 0;
    tErr e = tErrNone;
    bool term = false;
    if (capacity == 0)
        return tErrParam;
    // bytes are bounded by the capacity; a line that trickles is bounded by time
    const uint64_t start = tTime_GetMSTicks();
    const uint64_t deadline = LoopDeadline(capacity, tries) + sMinReplyWaitMs;
    while (count + 1 < capacity && tries > 0) {
        if (tTime_GetMSTicks() > deadline) {
            e = tErrTimeout;
            break;
        }
        uint8_t b = 0;
        e = ReadByte(b);
        if (e != tErrNone) {
            if (tTime_GetMSTicks() - start >= sMinReplyWaitMs)
                --tries;
            tTime_MSSleep(1);
            continue;
        }
        if (count == 0 && b == '\n') { // the tail of an echo we left behind
            --tries;
            continue;
        }
        buffer[count++] = static_cast<char>(b);
        if (b == static_cast<uint8_t>(kTerm[match])) {
            if (++match == 2) {
                term = true;
                break;
            }
        } else {
            match = b == '\r' ? 1 : 0;
        }
    }
    buffer[count] = '\0';
    if (terminated != nullptr)
        *terminated = term;
    if (Log::package_bitmask & DEBUG_NXPSerial_E) {
        std::string shown;
        for (size_t i = 0; i < count; ++i) {
            char c = buffer[i];
            shown += c == '\r'   ? std::string("\\r")
                     : c == '\n' ? std::string("\\n")
                                 : std::string(1, c);
        }
        Log::log(DEBUG_NXPSerial_E, "GetLine() Received: [%s] %d %s [%s]\n", shown.c_str(),
                 static_cast<int>(count), term ? "term" : "non-term", tError_GetErrorText(e));
    }
    return e;
}

tErr NXPSerialClass::Response(char* buffer, size_t capacity, size_t& count, const char* expected,
                              size_t expectedLength) {
    count = 0;
    if (capacity == 0)
        return tErrParam;
    uint32_t wait =
        WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), static_cast<uint32_t>(baudRate)) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(baudRate), static_cast<int>(wait));
    tTime_MSSleep(wait);
    size_t limit = capacity - 1;
    if (expected != nullptr && expectedLength < limit)
        limit = expectedLength;
    tErr e = tErrNone;
    // A reply late past the computed wait (a busy host) still gets a bounded grace period
    // when the stream can wait for readiness; a chip that says nothing costs it once.
    uint64_t graceEnd = tTime_GetMSTicks() + sResponseGraceMs;
    const uint64_t deadline = LoopDeadline(limit + sJunkBytes, 0) + sResponseGraceMs;
    size_t skipped = 0;
    while (count < limit) {
        if (skipped > sJunkBytes || tTime_GetMSTicks() > deadline) {
            e = tErrTimeout;
            break;
        }
        uint8_t b = 0;
        e = ReadByte(b);
        if (e == tErrNotReady) {
            uint64_t now = tTime_GetMSTicks();
            if (now < graceEnd &&
                tStream_WaitReadable(stream, static_cast<uint32_t>(graceEnd - now)) == tErrNone)
                continue;
        }
        if (e != tErrNone)
            break;
        if ((count == 0 && (b == '\n' || b == '\r')) || (b == 0 && count < 3)) {
            ++skipped;
            continue;
        }
        if (expected != nullptr && count < expectedLength &&
            b != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(count), b, std::isprint(b) ? b : ' ',
                     std::isprint(static_cast<uint8_t>(expected[count])) ? expected[count] : ' ',
                     static_cast<uint8_t>(expected[count]));
        buffer[count++] = static_cast<char>(b);
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n')
            break;
    }
    buffer[count] = '\0';
    _trace("Received:[", reinterpret_cast<const uint8_t*>(buffer), count);
    return e;
}

tErr NXPSerialClass::CheckStatus(const char* prefix, bool logRefusal) {
    char line[sStatusCapacity];
    size_t n = 0;
    bool terminated = false;
    GetLine(line, sizeof line, n, sStatusTries, &terminated);
    // A line cut short (no CR LF) or without a number is no CMD_SUCCESS, whatever it holds.
    if (terminated && GetErrorIndex(line) == 0)
        return tErrNone;
    if (logRefusal)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, GetErrorText(line));
    return tErrParam;
}

tErr NXPSerialClass::ReadNumberLine(int64_t& value) {
    char line[32];
    size_t n = 0;
    bool terminated = false;
    tErr e = GetLine(line, sizeof line, n, sWordTries, &terminated);
    char* end = line;
    value = std::strtoll(line, &end, 0);
    if (!terminated)
        return e != tErrNone ? e : tErrIO;
    // a line that lost a byte on the way is not the number it now looks like
    bool number = end != line && (std::strcmp(end, "\r\n") == 0 || *end == '\0');
    return number ? tErrNone : tErrIO;
}

// ---- commands ----

tErr NXPSerialClass::Sync() {
    char reply[64];
    size_t n = 0;
    static const char kSync[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";

    // opening "?"
    tErr e = Send("?", false);
    if (e != tErrNone)
        return e;
    e = Response(reply, sizeof reply, n, kSync, 14);
    // a chip already in command mode takes the "?" as the start of a command line: with its
    // echo on it sends the "?" back, echoing whole lines or with echo off it says nothing yet.
    // Only then is it asked, so other chips on the port hear little more.
    if (e != tErrNone && (n == 0 || std::strcmp(reply, "?") == 0) && InCommandMode()) {
        Log::log(DEBUG_NXPSerial, "Chip already synchronised (echo %s)\n", echoOn ? "on" : "off");
        return tErrNone;
    }
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 tError_GetErrorText(e), reply);
        return e;
    }
    if (std::strncmp(reply, kSync, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

    // "Synchronized" back, its echo, then OK
    tErr remembered = tErrNone;
    Send(kSync, false);
    Response(reply, sizeof reply, n, "Synchronized\r", 13);
    e = Response(reply, sizeof reply, n, kOk, 4);
    if (std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
        remembered = tErrIO;
    }

    // crystal frequency in kHz, its echo, then OK
    char crystal[32];
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    Send(crystal, false);
    Response(reply, sizeof reply, n, crystal, std::strlen(crystal) - 1);
    e = Response(reply, sizeof reply, n, kOk, 4);
    if (e == tErrNone && std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
        e = tErrIO;
    }
    if (remembered != tErrNone)
        return remembered;
    return e;
}

void NXPSerialClass::Drain(uint32_t quietMs) {
    const uint64_t deadline = tTime_GetMSTicks() + 1000;
    size_t dropped = 0;
    while (dropped < 4096 && tTime_GetMSTicks() < deadline) {
        uint8_t b = 0;
        if (ReadByte(b) == tErrNone) {
            ++dropped;
            continue;
        }
        if (tStream_WaitReadable(stream, quietMs) != tErrNone)
            break;
    }
    if (dropped != 0)
        Log::log(DEBUG_NXPSerial_E, "Drain() dropped %d bytes\n", static_cast<int>(dropped));
}

bool NXPSerialClass::InCommandMode() {
    // end the line "?" began: the chip refuses it as a command (INVALID_COMMAND), after the
    // echo of the "?" when it echoes whole lines, and of the line end when it echoes at all
    if (Send("\r\n", false) != tErrNone)
        return false;
    // a chip in command mode refuses the line at once; silence is no chip of this kind (the
    // "?" already had its grace)
    if (tStream_WaitReadable(stream, WAIT_TIME_MS(8, static_cast<uint32_t>(baudRate)) +
                                         sLineEndAnswerMs) != tErrNone)
        return false;
    bool refused = false;
    for (int i = 0; i < 3 && !refused; ++i) {
        char line[64];
        size_t n = 0;
        bool terminated = false;
        GetLine(line, sizeof line, n, sStatusTries, &terminated);
        if (!terminated)
            return false;
        // the echo of the "?" or of the line end may begin the line the status ends
        const char* status = line + std::strspn(line, "?\r\n");
        if (*status == '\0')
            continue; // only an echo
        refused = GetErrorIndex(status) == 1;
        if (!refused)
            return false;
    }
    if (!refused)
        return false;
    Drain(50);
    // part identifier: its echo when echo is on (the chip may answer before it echoes the
    // line feed, so the status can follow "J\r" on the same line), a status, a number line
    if (Send("J\r\n", false) != tErrNone)
        return false;
    char line[64];
    size_t n = 0;
    bool terminated = false;
    GetLine(line, sizeof line, n, sStatusTries, &terminated);
    if (!terminated)
        return false;
    const char* status = line;
    const bool echo = std::strncmp(line, "J\r", 2) == 0;
    if (echo) {
        status = line + 2;
        if (*status == '\n')
            ++status;
        if (*status == '\0') {
            GetLine(line, sizeof line, n, sStatusTries, &terminated);
            if (!terminated)
                return false;
            status = line;
        }
    }
    if (GetErrorIndex(status) != 0)
        return false;
    int64_t part = 0;
    if (ReadNumberLine(part) != tErrNone)
        return false;
    echoOn = echo;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(part));
    return true;
}

tErr NXPSerialClass::GetDeviceID() {
    tErr e = SendCommand("N\r\n", 0);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N", tError_GetErrorText(e));
        return e;
    }
    // A refused command, a lost line or a word that is no number would make a fingerprint
    // of whatever is left in deviceId: only a whole answer counts.
    if (CheckStatus("GetDeviceID() ", true) != tErrNone)
        return tErrIO;
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
        int64_t v = 0;
        if (ReadNumberLine(v) != tErrNone || v < 0 || v > 0xFFFFFFFFll) {
            Log::log(DEBUG_NXPSerial, "GetDeviceID() word %d is not a number\n", i);
            return tErrIO;
        }
        words[i] = static_cast<uint32_t>(v);
    }
    for (int i = 0; i < 4; ++i)
        deviceId[i] = words[i];
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", deviceId[0],
             deviceId[1], deviceId[2], deviceId[3]);
    return tErrNone;
}

// Sends a formatted command and judges its status line.
#define NXP_SIMPLE_COMMAND(text, logRefusal)                                                       \
    do {                                                                                           \
        tErr e_ = SendCommand(text, 0);                                                            \
        if (e_ != tErrNone) {                                                                      \
            Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,                   \
                     tError_GetErrorText(e_));                                                     \
            return e_;                                                                             \
        }                                                                                          \
        return CheckStatus("", logRefusal);                                                        \
    } while (0)

tErr NXPSerialClass::Unlock() {
    NXP_SIMPLE_COMMAND("U 23130\r\n", false);
}

tErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const char* text = on ? "A 1\r\n" : "A 0\r\n";
    tErr e = SendCommand(text, 0);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 tError_GetErrorText(e));
        return e;
    }
    e = CheckStatus("", false);
    if (e == tErrNone)
        echoOn = on;
    return e;
}

tErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[64];
    std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    NXP_SIMPLE_COMMAND(text, false);
}

tErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first)
        return tErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    NXP_SIMPLE_COMMAND(text, true);
}

tErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first)
        return tErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    NXP_SIMPLE_COMMAND(text, true);
}

tErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return tErrParam;
    char text[96];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    NXP_SIMPLE_COMMAND(text, true);
}

#undef NXP_SIMPLE_COMMAND

tErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return tErrParam;
    char text[96];
    std::snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    tErr e = SendCommand(text, 0);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", text,
                 tError_GetErrorText(e));
        return e;
    }
    e = CheckStatus("Write() ", true);
    if (e != tErrNone)
        return e;

    uint32_t checkpoint = 0; // bytes the chip has accepted
    uint32_t sent = checkpoint;
    int lines = 0;
    int attemptsLeft = MAX_READ_RETRY;
    char line[MAX_BYTES_PER_LINE * 2 + 8];
    while (sent < count && e == tErrNone) {
        // one data line
        size_t n = uuencode(line, data + sent, count - sent);
        e = Send(line, echoOn);
        if (e == tErrNone)
            e = Send("\r\n", echoOn);
        if (e != tErrNone)
            break;
        sent += static_cast<uint32_t>(n);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && sent < count)
            continue;

        // checkpoint
        lines = 0;
        int32_t s = sum(data + checkpoint, sent - checkpoint);
        char sumText[32];
        std::snprintf(sumText, sizeof sumText, "%d\r\n", static_cast<int>(s));
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", static_cast<unsigned>(s),
                 static_cast<int>(s));
        e = Send(sumText, echoOn);
        if (e != tErrNone)
            break;
        char answer[64];
        size_t got = 0;
        uint64_t t0 = tTime_GetMSTicks();
        GetLine(answer, sizeof answer, got, sChecksumTries, nullptr);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 static_cast<int>(tTime_GetMSTicks() - t0));
        if (std::strcmp(answer, "OK\r\n") == 0) {
            checkpoint = sent;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(sent), static_cast<int>(count), 100.0 * sent / count);
        } else if (std::strcmp(answer, "RESEND\r\n") == 0) {
            if (--attemptsLeft < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                e = tErrTimeout;
                break;
            }
            sent = checkpoint;
            continue;
        } else {
            Log::log(DEBUG_NXPSerial_SR, "Write() unexpected response [%s]\n", answer);
            e = tErrIO;
            break;
        }
        attemptsLeft = MAX_READ_RETRY;
    }
    return e;
}

tErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* destination) {
    if (count == 0 || count % 4 != 0 || destination == nullptr)
        return tErrParam;
    char text[96];
    std::snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    tErr e = SendCommand(text, 0);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 tError_GetErrorText(e));
        return e;
    }
    e = CheckStatus("", true);
    if (e != tErrNone)
        return e;

    uint32_t checkpoint = 0, received = 0;
    int lines = 0;
    int attemptsLeft = MAX_READ_RETRY;
    char line[sStatusCapacity];
    while (received < count) {
        // one data line
        size_t n = 0;
        bool terminated = false;
        GetLine(line, sizeof line, n, sStatusTries, &terminated);
        if (!terminated)
            return tErrIO;
        line[n - 2] = '\0';
        uint8_t bytes[64];
        size_t got = uudecode(bytes, sizeof bytes, line);
        // a line without data would let a peer keep the transfer going for ever
        if (got == 0)
            return tErrIO;
        if (got > count - received)
            got = count - received;
        std::memcpy(destination + received, bytes, got);
        received += static_cast<uint32_t>(got);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && received < count)
            continue;

        // checkpoint
        lines = 0;
        int64_t theirs = 0;
        if (ReadNumberLine(theirs) != tErrNone)
            return tErrIO;
        int32_t ours = sum(destination + checkpoint, received - checkpoint);
        if (static_cast<int32_t>(theirs) == ours) {
            checkpoint = received;
            attemptsLeft = MAX_READ_RETRY;
            Send("OK\r\n", false);
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(received), static_cast<int>(count), 100.0 * received / count);
        } else {
            if (--attemptsLeft < 1) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return tErrTimeout;
            }
            received = checkpoint;
            Send("RESEND\r\n", false);
        }
    }
    return tErrNone;
}

tErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    tErr e = SendCommand(text, 0);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 tError_GetErrorText(e));
        return e;
    }
    // the bootloader says CMD_SUCCESS before it jumps; anything else and the chip stays in it
    return CheckStatus("ExecuteFrom() ", true);
}

tErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
    tErr e = SendCommand("J\r\n", 0);
    if (e != tErrNone)
        return e;
    e = CheckStatus("", true);
    if (e != tErrNone)
        return e;
    e = ReadNumberLine(partNumber);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return e;
}

tErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    tErr e = SendCommand("K\r\n", 0);
    if (e != tErrNone)
        return e;
    e = CheckStatus("", true);
    if (e != tErrNone)
        return e;
    int64_t a = 0, b = 0;
    e = ReadNumberLine(a);
    if (e == tErrNone)
        e = ReadNumberLine(b);
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return e;
}
