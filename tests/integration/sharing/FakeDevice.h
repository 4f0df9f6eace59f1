// A scripted device on a loopback TCP port for link-sharing tests: it records
// every packet the host sends, in order, and answers a small fixed set of
// requests, so a test can see exactly what reached the device and when.
//
//   address query (0xAD, no data)  -> empty packet from the module address
//   3 0x48 0x20 (model request)    -> 3 0x48 0x00 MODEL
//   0x17 ... (echo)                -> the same packet
//   0x30 ... (bytes transfer)      -> nothing while the last data byte has bit 7 set,
//                                     then 0x30 0x01 COUNT (packets of the transfer)
//   0x5D ... (stream switch)       -> 0x5D 0xC1 INDEX
//   0x18 ... (ignored)             -> nothing, ever
//   0x19 ... (slow)                -> the same packet, 2.5 s later
#pragma once

#include "loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vctest {

class FakeDevice {
  public:
    using Bytes = std::vector<uint8_t>;

    explicit FakeDevice(uint8_t module = 4, uint8_t model = 0x21) : module_(module), model_(model) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDevice() {
        stop_ = true;
        thread_.join();
        for (std::thread& late : late_) {
            late.join();
        }
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    uint16_t port() const { return listener_.port(); }
    static uint32_t address() { return htonl(INADDR_LOOPBACK); }

    // Every packet received so far, as wire bytes.
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    int connections() const { return connections_.load(); }
    bool connected() const { return connected_.load(); }

    // Writes raw bytes to the host (stream packets, heartbeats).
    void send(const Bytes& bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        if (client_ >= 0) {
            ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

  private:
    void run() {
        while (!stop_) {
            int fd = listener_.accept(50);
            if (fd < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                client_ = fd;
            }
            connections_++;
            connected_ = true;
            serve(fd);
            connected_ = false;
            {
                std::lock_guard<std::mutex> hold(lock_);
                client_ = -1;
            }
            close(fd);
        }
    }

    void serve(int fd) {
        Bytes pending;
        int transferCount = 0;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            pending.insert(pending.end(), buf, buf + n);
            while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
                Bytes packet(pending.begin(), pending.begin() + pending[1] + 2);
                pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    received_.push_back(packet);
                }
                answer(packet, transferCount);
            }
        }
    }

    void answer(const Bytes& packet, int& transferCount) {
        uint8_t address = packet[0];
        size_t size = packet[1];
        if (address == 0xAD && size == 0) {
            send({module_, 0});
        } else if (address != module_ || size == 0) {
            return;
        } else if (size == 3 && packet[2] == 3 && packet[3] == 0x48 && packet[4] == 0x20) {
            send({module_, 4, 3, 0x48, 0x00, model_});
        } else if (packet[2] == 0x17) {
            send(packet);
        } else if (packet[2] == 0x19) {
            late_.emplace_back([this, packet] {
                for (int i = 0; i < 50 && !stop_; i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                send(packet);
            });
        } else if (packet[2] == 0x5D && size >= 3) {
            send({module_, 3, 0x5D, 0xC1, static_cast<uint8_t>(packet[4] & 0x1F)});
        } else if (packet[2] == 0x30) {
            transferCount++;
            if ((packet.back() & 0x80) == 0) {
                send({module_, 3, 0x30, 0x01, static_cast<uint8_t>(transferCount)});
                transferCount = 0;
            }
        }
    }

    uint8_t module_;
    uint8_t model_;
    LoopbackListener listener_;
    std::thread thread_;
    std::vector<std::thread> late_; // slow answers on their way (serving thread only)
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> connected_{false};
    std::mutex lock_; // received_ and client_
    std::vector<Bytes> received_;
    int client_ = -1;
};

} // namespace vctest
