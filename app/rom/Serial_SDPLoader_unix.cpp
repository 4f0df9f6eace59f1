// SDP over a POSIX serial line: the port opened raw and exclusive, and bounded reads.
#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Log.h"
#include "unix_time.h"

struct PrivateSerial_SDPLoader {
    int descriptor = 0; // 0 while closed
    std::string ttyPath;
    termios terminalSettings{};
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& ttyPath)
    : serialPort(std::make_unique<PrivateSerial_SDPLoader>()) {
    serialPort->ttyPath = ttyPath;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (serialPort->descriptor > 0) {
        tcflush(serialPort->descriptor, TCIOFLUSH);
        ioctl(serialPort->descriptor, TIOCNXCL); // exclusive only while this use lasts
        close(serialPort->descriptor);
    }
}

bool Serial_SDPLoader::init() {
    int fd = open(serialPort->ttyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!isatty(fd)) {
        close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL); // no other open of the port while this one lasts
    termios& t = serialPort->terminalSettings;
    tcgetattr(fd, &t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    serialPort->descriptor = fd;
    // the line settles; then anything that arrived meanwhile is stale
    tTime_MSSleep(1000);
    tcflush(fd, TCIOFLUSH);
    return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& data) const {
    int fd = serialPort->descriptor;
    if (fd <= 0)
        return -1;
    if (data.size() <= 1)
        return 0;
    const uint8_t* p = data.data() + 1; // no report identifier on a serial line
    size_t left = data.size() - 1, done = 0;
    int idle = 0;
    while (left > 0) {
        ssize_t n = write(fd, p + done, left);
        if (n <= 0) {
            if (++idle >= MAX_WRITE_RETRIES) {
                Log::log(DEBUG_iMXSerial, "Error: serial port takes no data\n");
                break;
            }
            tTime_MSSleep(1);
            continue;
        }
        idle = 0;
        done += static_cast<size_t>(n);
        left -= static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& data, uint32_t timeoutMs) {
    int fd = serialPort->descriptor;
    if (fd <= 0)
        return 0;
    tTime_MSSleep(timeoutMs);
    int64_t total = 0;
    uint8_t b = 0;
    // bounded: a line that never stops sending cannot hold us past 4 KiB or a second (the
    // longest reply is 8 bytes)
    const uint64_t deadline = tTime_GetMSTicks() + 1000;
    while (total < 4096 && tTime_GetMSTicks() < deadline && read(fd, &b, 1) == 1) {
        data.push_back(b);
        ++total;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, uint32_t index,
                                         uint32_t& word) {
    if (index > 15 || data.size() < 8 + static_cast<size_t>(index))
        return false;
    size_t at = 4 + index;
    word |= static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
            static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    return true;
}
