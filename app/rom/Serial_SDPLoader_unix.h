// SDP over a serial line (a POSIX terminal at 115200 baud, 8N1, raw): the same 16-byte
// commands without the report identifier; replies are the 4-byte security-mode word and a
// 4-byte status or data word.
#pragma once

#include <memory>
#include <string>

#include "SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // Bound of writeData's retries while the terminal takes nothing: 1000 tries 1 ms apart.
    static const int MAX_WRITE_RETRIES = 1000;

    explicit Serial_SDPLoader(const std::string& ttyPath);
    ~Serial_SDPLoader() override; // flushes and closes the terminal
    // Opens and sets up the terminal, waits 1 s for the line to settle, flushes both ways.
    bool init() override;
    // Writes the packet without its first byte. Returns the bytes written; short when the
    // terminal took nothing for MAX_WRITE_RETRIES tries in a row, -1 when not open.
    int64_t writeData(const std::vector<uint8_t>& data) const override;
    // Sleeps timeoutMs, then reads every byte waiting. Returns the bytes appended.
    int64_t readData(std::vector<uint8_t>& data, uint32_t timeoutMs) override;
    // At least 8 bytes: the little-endian word at 4 + index.
    bool getDataFromBuffer(const std::vector<uint8_t>& data, uint32_t index,
                           uint32_t& word) override;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> serialPort;
};
