// Debug log: diagnostic lines tagged with a package bit, written only for active packages.
#pragma once

#include <cstdint>
#include <cstdio>

// Package bits. 0x00000010 is printed by the usage text under a second "DEBUG_Network"
// name and tags no line, so it has no constant here.
enum LogPackage : uint32_t {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

class Log {
  public:
    Log() {}
    ~Log() {}

    // Writes the formatted text unchanged (at most 2047 characters, no newline added) to the
    // output in one write, when package is 0 or shares a bit with the active packages and
    // an output is set. Safe from any thread: no lock, the text is formatted on the stack.
    static void log(uint32_t package, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // Sets the output stream (not owned, never closed); null stops all output. Lines go out
    // as formatted, without time stamps.
    static void SetOutput(FILE* stream);
    // Appends the log to the file at path from now on (created when missing), each line
    // beginning with the local time "YYYY-MM-DD HH:MM:SS.mmm ". The file stays open for the
    // rest of the process. Returns 0, or the errno of the failed open (the output is then
    // left as it was).
    static int OpenFile(const char* path);
    // Adds the mask's bits to the active packages.
    static void ActivatePackage(uint32_t mask);
    // Removes the mask's bits from the active packages.
    static void DeactivatePackage(uint32_t mask);

    static uint32_t package_bitmask; // active packages, 0 at start
    static FILE* fh;                 // output, null at start
    static bool timestamps;          // set by OpenFile
};
