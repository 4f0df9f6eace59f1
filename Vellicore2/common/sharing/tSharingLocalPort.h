// A client stream of this process attached to a link-sharing server of this process (a
// local port), and how one is attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct tServerCore;

// A client stream of this process attached to a server of this process: its
// frames go into the server by call, and the server leaves the replies and
// stream batches for it here, so neither side needs a socket or a thread
// hand-off. Frames the client does not read pile up to 1000; later ones are
// lost, as a socket's queue loses them.
class tSharingLocalPort {
  public:
    tSharingLocalPort();
    ~tSharingLocalPort(); // detaches from the server
    tSharingLocalPort(const tSharingLocalPort&) = delete;
    tSharingLocalPort& operator=(const tSharingLocalPort&) = delete;

    // Whether the port could make its notice descriptor.
    bool valid() const { return notice_ >= 0; }
    // One frame to the server, routed on the caller's thread (which may put
    // it to the device). False when the server is gone or the frame is larger
    // than a batch.
    bool send(const uint8_t* frame, size_t length);
    // The oldest frame from the server; false when none waits.
    bool take(std::string* frame);
    bool waiting();
    // Readable after a delivery; clearNotice() reads it empty again.
    int noticeFd() const { return notice_; }
    void clearNotice();

    // Server side, under the server's lock: leaves a frame for the client.
    void deliver(const uint8_t* frame, size_t length);

  private:
    friend std::shared_ptr<tSharingLocalPort> tServer_AttachLocal(uint32_t, uint16_t);
    std::shared_ptr<tServerCore> core_; // set once on attaching
    std::string identity_;              // the client's name in the server's routing
    std::mutex lock_;
    std::deque<std::string> inbox_; // under lock_
    int notice_ = -1;
};

// A new local port of the started server of this process whose frontend
// listens at address (IPv4, network order) and port; null when none does (or
// the port's descriptor cannot be made).
std::shared_ptr<tSharingLocalPort> tServer_AttachLocal(uint32_t address, uint16_t port);
