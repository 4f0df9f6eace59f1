// Client of the LPC17xx ROM bootloader's serial in-system-programming commands.
#include "NXPSerial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "UuCodec.h"
#include "unix_streamserial.h"
#include "unix_time.h"

namespace {

// SelectBaudRate takes the first entry that is large enough, so the rates must stay in ascending
// order. The position in this table is what Connect passes to tStream_CreateSerial, so inserting a
// rate shifts every later index.
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// A line that fills this buffer before its CR LF arrives counts as unterminated, and so as a
// failure.
constexpr size_t kStatusCapacity = 1024;
constexpr int kStatusTries = 100;
// Failed reads start to use up tries only after GetLine's first 500 ms and cost about 1 ms each,
// so this allows roughly two seconds more for the answer to a checksum.
constexpr int kChecksumTries = 2000;
// The answer of a chip in command mode to a line end: an invalid-command status, at once.
constexpr uint32_t kLineEndAnswerMs = 250;

} // namespace

// Sixteen sectors of 4 KiB are followed by fourteen of 32 KiB, ending at 0x80000. The last row has
// size 0 and only marks the end: SectorFromAddress stops there. Rows must stay contiguous and
// ascending with that row last.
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

// The position is the status number the chip sends, so the order must not change: 0 is success and
// 1 is the refusal RefusesLineEnd looks for. The last entry serves every number without a name.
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

// ---- pure helpers ----

uint32_t NXPSerialClass::SelectBaudRate(uint32_t requested, int32_t& index) {
    // The request is rounded up to the next rate in the table: 10000 gives 19200 with index 3, and
    // 0 gives 2400 with index 0.
    for (int32_t i = 0; i < 8; ++i) {
        if (kRates[i] >= requested) {
            index = i;
            return kRates[i];
        }
    }
    // A request above 230400 falls back to 9600, not to the fastest rate.
    index = 2;
    return kRates[2];
}

// Parsing stops at the first character that is not part of the number, so the CR LF may stay on:
// "19\r\n" gives 19. Null, text without a leading number and values out of range give -1, which no
// caller takes for success.
int NXPSerialClass::GetErrorIndex(const char* statusLine) {
    if (statusLine == nullptr)
        return -1;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(statusLine, &end, 0);
    if (end == statusLine || errno != 0 || v < -1000000 || v > 1000000)
        return -1;
    return static_cast<int>(v);
}

// A missing number (-1) and a number past the table both end at the last entry, so the result can
// be printed without a null check.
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
        // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids
        // computing an end address. For 0x12345 the row at 0x10000 matches, since 0x2345 is below
        // 0x8000, giving sector 16.
        if (address >= s.start && address - s.start < s.size)
            return s.number;
    }
    // Addresses from 0x80000 up lie in no sector and get the end row's number, so callers must
    // treat 30 as "not flash".
    return 30;
}

// Rounds up to a size that CopyToFlash accepts: 300 becomes 512, 1025 becomes 4096 and 0 becomes
// 256. Anything above 4096 comes back unchanged, and CopyToFlash then refuses it.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    static const uint32_t kSizes[] = {256, 512, 1024, 4096};
    for (uint32_t s : kSizes)
        if (n <= s)
            return s;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    return n;
}

static_assert(NXPSerialClass::MAX_BYTES_PER_LINE == uucodec::kMaxLineBytes,
              "one line length for the commands and the codec");

int32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
    return uucodec::byteSum(bytes, count);
}

char NXPSerialClass::uuchar(uint32_t value) {
    return uucodec::character(value);
}

size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t count) {
    return uucodec::encodeLine(out, bytes, count);
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
    return uucodec::decodeLine(out, capacity, line);
}

// ---- lifecycle ----

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// The old connection is closed first, even when the name turns out to be null. The rounded rate,
// not the requested one, is kept in baudRate, because Line() sizes its waits from it.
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
        // With a null stream a later Disconnect has nothing to destroy, and sends return
        // tErrParam.
        stream = nullptr;
        return e;
    }
    // Stored only once the port is open, so a failed attempt keeps the earlier name. A name too
    // long for the buffer is cut, still with its terminating zero.
    std::snprintf(portName, sizeof portName, "%s", name);
    return tErrNone;
}

// Takes ownership: Disconnect and the destructor will destroy the stream. Null is refused before
// the current connection is touched. The stream passed in must not be the one already held,
// because that one is destroyed first. The rate is kept as given and only sizes waits.
tErr NXPSerialClass::AttachStream(tStream* s, uint32_t rate) {
    if (s == nullptr)
        return tErrParam;
    Disconnect();
    stream = s;
    baudRate = static_cast<int32_t>(rate);
    return tErrNone;
}

// Can be called repeatedly; Connect, AttachStream and the destructor all rely on that.
tErr NXPSerialClass::Disconnect() {
    if (stream != nullptr)
        tStream_Destroy(&stream);
    stream = nullptr;
    return tErrNone;
}

// ---- sending ----

IspLine NXPSerialClass::Line() const {
    // Built afresh for each exchange so that it sees the current stream and rate; a stored one
    // would keep pointing at a destroyed stream after a reconnect.
    return IspLine(stream, static_cast<uint32_t>(baudRate));
}

tErr NXPSerialClass::Send(const char* text, bool readEcho) {
    return Line().Send(text, readEcho);
}

// The result tells only whether the write worked. A bad or missing echo is logged and otherwise
// ignored, since the status line read afterwards decides the outcome.
tErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    if (stream == nullptr)
        return tErrParam;
    const IspLine line = Line();
    tErr e = line.Write(text);
    if (e != tErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", tError_GetErrorText(e));
        return e;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        tTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    size_t len = std::strlen(text);
    // The last character's echo is left unread because the chip may answer before sending it. For
    // "J\r\n" the echo read is "J\r", and GetLine drops the line feed if it comes at the start of
    // the next line.
    if (echoOn && len > 1) {
        size_t got = 0;
        line.GetEcho(text, len - 1, got);
        if (got < len - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(got), static_cast<int>(len));
    }
    return e;
}

tErr NXPSerialClass::SendLogged(const char* text, const char* prefix) {
    tErr e = SendCommand(text, 0);
    if (e != tErrNone)
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, text,
                 tError_GetErrorText(e));
    return e;
}

// One exchange for commands answered by a status line. Any further answer lines, such as a part
// number, are left for the caller to read. With logRefusal false a refusal stays out of the log
// but is still returned.
tErr NXPSerialClass::Command(const char* text, const char* prefix, bool logRefusal) {
    tErr e = SendLogged(text, prefix);
    if (e != tErrNone)
        return e;
    return CheckStatus(prefix, logRefusal);
}

// Every refusal, time-out or unreadable status becomes tErrParam; the chip's own number survives
// only as text in the log.
tErr NXPSerialClass::CheckStatus(const char* prefix, bool logRefusal) {
    char line[kStatusCapacity];
    // A line cut short (no CR LF) or without a number is no CMD_SUCCESS, whatever it holds.
    if (ReadStatusSizedLine(line, sizeof line) && GetErrorIndex(line) == 0)
        return tErrNone;
    if (logRefusal)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, GetErrorText(line));
    return tErrParam;
}

// ---- commands ----

tErr NXPSerialClass::Sync() {
    // The handshake has three steps in fixed order: "?" brings "Synchronized", sending that word
    // back brings its echo and OK, and the crystal frequency brings its echo and OK. Echoes are
    // read here through Response, so the sends pass false for readEcho.
    char reply[64];
    size_t n = 0;
    static const char kSync[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";

    // opening "?"
    tErr e = Send("?", false);
    if (e != tErrNone)
        return e;
    e = Line().Response(reply, sizeof reply, n, kSync, 14);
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
    // A full-length but wrong reply is only logged. The handshake goes on, and the OK of the next
    // step decides whether it worked.
    if (std::strncmp(reply, kSync, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

    // "Synchronized" back, its echo, then OK
    tErr remembered = tErrNone;
    Send(kSync, false);
    // 13 bytes cover the word and its CR. The line feed left over is dropped by the next Response,
    // which skips leading line ends, so the OK is compared from its first letter.
    Line().Response(reply, sizeof reply, n, "Synchronized\r", 13);
    e = Line().Response(reply, sizeof reply, n, kOk, 4);
    if (std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
        // Kept instead of returned, so the crystal step still runs; at the end this error takes
        // precedence over that step's result.
        remembered = tErrIO;
    }

    // crystal frequency in kHz, its echo, then OK
    char crystal[32];
    // The frequency goes out in whole kHz, and adding 0.5 rounds before the cast cuts the
    // fraction: a product of 11999.9999 is sent as 12000.
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    Send(crystal, false);
    Line().Response(reply, sizeof reply, n, crystal, std::strlen(crystal) - 1);
    e = Line().Response(reply, sizeof reply, n, kOk, 4);
    // A failed read keeps its own code; only a reply that did arrive and is not OK becomes tErrIO.
    if (e == tErrNone && std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
        e = tErrIO;
    }
    if (remembered != tErrNone)
        return remembered;
    return e;
}

// GetLine's code is not needed, because a line counts as terminated only when its CR LF was read.
// The buffer is zero-terminated even on failure, so callers may still log it.
bool NXPSerialClass::ReadStatusSizedLine(char* line, size_t capacity) {
    size_t n = 0;
    bool terminated = false;
    Line().GetLine(line, capacity, n, kStatusTries, &terminated);
    return terminated;
}

bool NXPSerialClass::RefusesLineEnd() {
    // end the line "?" began: the chip refuses it as a command (INVALID_COMMAND), after the
    // echo of the "?" when it echoes whole lines, and of the line end when it echoes at all
    if (Send("\r\n", false) != tErrNone)
        return false;
    // a chip in command mode refuses the line at once; silence is no chip of this kind (the
    // "?" already had its grace)
    if (!Line().WaitReadable(WAIT_TIME_MS(8, static_cast<uint32_t>(baudRate)) + kLineEndAnswerMs))
        return false;
    // Up to two echo lines may come before the status. "?\r\n" leaves nothing after the skipped
    // characters, so the next line is read; "1\r\n" then gives 1 and the answer is true. A third
    // line without a status gives up.
    for (int i = 0; i < 3; ++i) {
        char line[64];
        if (!ReadStatusSizedLine(line, sizeof line))
            return false;
        // the echo of the "?" or of the line end may begin the line the status ends
        const char* status = line + std::strspn(line, "?\r\n");
        if (*status != '\0')
            return GetErrorIndex(status) == 1;
        // only an echo
    }
    return false;
}

// Unlike GetPartNumber, this cannot rely on echoOn: it finds out from the reply whether the chip
// echoes. The echo result may be set even when the probe fails, so it counts only on success.
tErr NXPSerialClass::ProbePartNumber(int64_t& partNumber, bool& echo) {
    // its echo when echo is on (the chip may answer before it echoes the line feed, so the
    // status can follow "J\r" on the same line), a status, a number line
    tErr e = Send("J\r\n", false);
    if (e != tErrNone)
        return e;
    char line[64];
    if (!ReadStatusSizedLine(line, sizeof line))
        return tErrIO;
    const char* status = line;
    // Three replies are told apart: "J\r0\r\n" has echo and status on one line, "J\r\n" is an echo
    // with the status on the next line, and "0\r\n" means echo is off.
    echo = std::strncmp(line, "J\r", 2) == 0;
    if (echo) {
        status = line + 2;
        if (*status == '\n')
            ++status;
        if (*status == '\0') {
            if (!ReadStatusSizedLine(line, sizeof line))
                return tErrIO;
            status = line;
        }
    }
    if (GetErrorIndex(status) != 0)
        return tErrParam;
    return ReadPartNumber(partNumber);
}

// echoOn changes only once both probes have succeeded, so a failed attempt leaves the setting for
// later commands as it was.
bool NXPSerialClass::InCommandMode() {
    if (!RefusesLineEnd())
        return false;
    // Leftover echo bytes would otherwise stand in front of the answer to "J" and hide its echo or
    // its status.
    Line().Drain(50);
    int64_t part = 0;
    bool echo = false;
    if (ProbePartNumber(part, echo) != tErrNone)
        return false;
    echoOn = echo;
    return true;
}

// Call it only after the status line has been read. The number is overwritten even when the line
// is bad, so callers must check the code first.
tErr NXPSerialClass::ReadPartNumber(int64_t& partNumber) {
    tErr e = Line().ReadNumberLine(partNumber);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return e;
}

tErr NXPSerialClass::GetDeviceID() {
    // A refused command, a lost line or a word that is no number would make a fingerprint
    // of whatever is left in deviceId: only a whole answer counts.
    tErr e = SendLogged("N\r\n", "");
    if (e != tErrNone)
        return e;
    // A refusal is reported as tErrIO here, while a failed write keeps its own code.
    if (CheckStatus("GetDeviceID() ", true) != tErrNone)
        return tErrIO;
    // The words are gathered here first, so a failure at the third line leaves deviceId unchanged
    // instead of half new.
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
        int64_t v = 0;
        // Read as 64 bits so that the whole unsigned 32-bit range passes: 4294967295 is accepted,
        // while 4294967296 and negative numbers are refused.
        if (Line().ReadNumberLine(v) != tErrNone || v < 0 || v > 0xFFFFFFFFll) {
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

tErr NXPSerialClass::Unlock() {
    return Command("U 23130\r\n", "", false);
}

tErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    tErr e = Command(on ? "A 1\r\n" : "A 0\r\n", "", false);
    // The command's own echo still follows the old setting, so the flag may change only after the
    // chip has accepted. Clearing it before "A 0" would leave that echo to be read as the status.
    if (e == tErrNone)
        echoOn = on;
    return e;
}

// Changes the chip's side only, asking for one stop bit; the open stream and baudRate stay as they
// were.
tErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[64];
    std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return Command(text, "", false);
}

tErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    return SectorCommand('P', first, last);
}

tErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    return SectorCommand('E', first, last);
}

// Both ends are included: 2 and 4 cover three sectors, and equal numbers mean one. A reversed
// range is refused before anything is sent.
tErr NXPSerialClass::SectorCommand(char letter, uint32_t first, uint32_t last) {
    if (last < first)
        return tErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "%c %u %u\r\n", letter, first, last);
    return Command(text, "", true);
}

// The flash address must be a multiple of 256 and the count one of four sizes; anything else is
// refused without sending. CopyLength yields a fitting count for up to 4096 bytes.
tErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return tErrParam;
    char text[96];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return Command(text, "", true);
}

// The arguments are checked before the command goes out, because once it is accepted the chip
// expects the transfer to follow. The buffer is only tested for null here; Write and Read move the
// data.
tErr NXPSerialClass::OpenTransfer(char letter, uint32_t address, uint32_t count, const void* buffer,
                                  const char* prefix) {
    if (count == 0 || count % 4 != 0 || buffer == nullptr)
        return tErrParam;
    char text[96];
    std::snprintf(text, sizeof text, "%c %u %u\r\n", letter, address, count);
    return Command(text, prefix, true);
}

// Data goes out in blocks of encoded lines, each block followed by the sum of its bytes. OK moves
// the checkpoint forward and RESEND returns to it. After an error, only bytes before the last
// checkpoint are known to have been accepted.
tErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    tErr e = OpenTransfer('W', address, count, data, "Write() ");
    if (e != tErrNone)
        return e;

    uint32_t checkpoint = 0; // bytes the chip has accepted
    uint32_t sent = checkpoint;
    int lines = 0;
    // Counts attempts for one block: with a limit of 3, the third RESEND in a row ends the
    // transfer.
    int attemptsLeft = MAX_READ_RETRY;
    char line[uucodec::kMaxLineChars + 1];
    while (sent < count && e == tErrNone) {
        // one data line
        size_t n = uucodec::encodeLine(line, data + sent, count - sent);
        // With echo on, the line's last character stays unread here. The next echo read, which
        // looks for the CR, drops it as a stray byte.
        e = Send(line, echoOn);
        if (e == tErrNone)
            e = Send("\r\n", echoOn);
        if (e != tErrNone)
            break;
        sent += static_cast<uint32_t>(n);
        ++lines;
        // The last block may be short. With 45 bytes a line and 20 lines a block, 1000 bytes would
        // be summed after 900 and again after the remaining 100.
        if (lines < LINES_PER_CHECKSUM && sent < count)
            continue;

        // checkpoint
        lines = 0;
        int32_t s = uucodec::byteSum(data + checkpoint, sent - checkpoint);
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
        // The code is ignored because a time-out leaves an empty or partial answer, which matches
        // neither reply below and ends as tErrIO.
        Line().GetLine(answer, sizeof answer, got, kChecksumTries, nullptr);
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
            // The whole block is sent again. The continue skips the reset below, so repeats of the
            // same block keep using up its attempts.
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

// The mirror of Write: here the chip sends the lines and the sum, and this side answers OK or
// RESEND. On an error the destination may hold bytes past the last checkpoint that no sum has
// confirmed.
tErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* destination) {
    tErr e = OpenTransfer('R', address, count, destination, "");
    if (e != tErrNone)
        return e;

    uint32_t checkpoint = 0, received = 0;
    int lines = 0;
    int attemptsLeft = MAX_READ_RETRY;
    char line[kStatusCapacity];
    while (received < count) {
        // one data line
        size_t n = 0;
        bool terminated = false;
        Line().GetLine(line, sizeof line, n, kStatusTries, &terminated);
        if (!terminated)
            return tErrIO;
        // A terminated line has at least its CR LF, so n is 2 or more and the index cannot wrap.
        // Cutting there leaves just the encoded text for the decoder.
        line[n - 2] = '\0';
        uint8_t bytes[64];
        size_t got = uucodec::decodeLine(bytes, sizeof bytes, line);
        // a line without data would let a peer keep the transfer going for ever
        if (got == 0)
            return tErrIO;
        // Encoded data comes in groups of three bytes while the count is a multiple of four, so
        // the last line may decode to more than was asked for: with 8 bytes left and 9 decoded, 8
        // are kept. This also protects the end of the destination.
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
        if (Line().ReadNumberLine(theirs) != tErrNone)
            return tErrIO;
        int32_t ours = uucodec::byteSum(destination + checkpoint, received - checkpoint);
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
            // The repeated lines overwrite the rejected block in place, and the next sum again
            // starts at the checkpoint.
            received = checkpoint;
            Send("RESEND\r\n", false);
        }
    }
    return tErrNone;
}

tErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    // the bootloader says CMD_SUCCESS before it jumps; anything else and the chip stays in it
    return Command(text, "ExecuteFrom() ", true);
}

// Needs echoOn to match the chip, since Command reads the echo by it; ProbePartNumber is the
// variant for when that is not yet known.
tErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
    tErr e = Command("J\r\n", "", true);
    if (e != tErrNone)
        return e;
    return ReadPartNumber(partNumber);
}

tErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    tErr e = Command("K\r\n", "", true);
    if (e != tErrNone)
        return e;
    int64_t a = 0, b = 0;
    e = Line().ReadNumberLine(a);
    // The second line is read only after a good first one. Both outputs are written even when a
    // line fails, so they count only with a success code; a refused command leaves them untouched.
    if (e == tErrNone)
        e = Line().ReadNumberLine(b);
    major = static_cast<uint8_t>(a);
    minor = static_cast<uint8_t>(b);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return e;
}
