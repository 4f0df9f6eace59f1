// The simulator's event loop: every device's transports, their timers and the control
// channel, served from one thread with poll().
//
// Transports: a TCP listener per device carrying packets in their raw byte form (one
// connection at a time; a new connection replaces the old one), and a pseudo-terminal per
// device carrying COBS frames. The device keeps the terminal's other side open and raw, so
// a host may open and close it at will.
//
// Control channel: a Unix stream socket taking one command per line and answering each
// with one line that begins with "ok" or "error":
//   ping                          -> ok
//   list                          -> ok SERIAL...          (8 hexadecimal digits each)
//   counters SERIAL               -> ok key=value...       (see Counters::format)
//   info SERIAL                   -> ok serial=.. address=.. model=.. firmware=.. build=.. name=..
//   set SERIAL KEY VALUE          -> ok                    (a behaviour key of SimConfig.h)
//   drop SERIAL                   -> ok                    (ends the device's connections now)
//   reset SERIAL                  -> ok                    (same, TCP connections end with a reset)
//   send SERIAL HEX...            -> ok                    (raw bytes, no framing, on every
//                                                           open transport of the device)
//   garbage SERIAL                -> ok                    (one garbage burst now)
//   upgrade SERIAL                -> ok serial=.. state=.. (the upgrade command's state,
//                                                           counts and flash digest; see
//                                                           SimUpgrade.h)
//   flash SERIAL ADDRESS LENGTH   -> ok HEX...             (flash bytes, at most 4096)
//   streams SERIAL                -> ok enabled=.. samples=.. KEY/SUB=VALUE...
//                                                          (see SimStreams.h)
//   flood SERIAL COUNT            -> ok sent=N             (COUNT rounds of every stream at
//                                                           once, waiting for the transport)
//   slot SERIAL STORE SLOT        -> ok HEX...             (a store slot's bytes)
//   factory SERIAL SELECTOR       -> ok HEX...             (a factory data block)
//   store SERIAL                  -> ok opens=.. writes=.. (see SimStore.h)
//   present SERIAL                -> ok yes|no serial=..   (whether the device runs and
//                                                           answers now, and the serial
//                                                           number it runs under)
//   powercycle SERIAL             -> ok                    (connections end; a chip with
//                                                           a ROM bootloader (rom = NAME)
//                                                           is back in that bootloader)
//   system SERIAL                 -> ok route_to_me=.. led=.. saves=.. name=..
//                                                          (the system entity's settings and
//                                                           call counts; see SimEntities.h)
//   i2c SERIAL                    -> ok speed=.. pullups=.. reads=.. writes=.. nacks=..
//                                     targets=AA,.. probed=AA,..
//                                                          (the I2C bus: its targets and every
//                                                           transfer's bus address in order)
//   router SERIAL                 -> ok route_to_me=.. routed_links=.. forwarded=.. refused=..
//                                     while_away=.. bus=AA:SERIAL,..
//                                                          (routing state; see SimRouter.h)
//   discovery                     -> ok requests=.. copies=.. replies=.. devices=..
//                                                          (see SimDiscovery.h)
//
// Devices on a router's bus have no transport and no line in the status file.
//
// Status file (written when everything listens, and again whenever a terminal is reopened):
//   control PATH
//   device SERIAL tcp ADDRESS PORT
//   device SERIAL pty TERMINAL [LINK]
//   ready
#pragma once

#include "SimConfig.h"

#include <memory>

namespace vsim {

class Server {
  public:
    Server(SimConfig cfg, bool verbose);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens every transport and the control channel; throws std::runtime_error on failure.
    void open();
    // Serves until stop() (or SIGTERM / SIGINT when installSignalHandlers() was called).
    void run();
    // Safe from a signal handler.
    void stop();
    void installSignalHandlers();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vsim
