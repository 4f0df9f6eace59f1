// The I2C entity (command class 8): transfers on one of the device's I2C buses.
#pragma once

#include "Entity.h"

namespace Tornvale::Vellicore {

// Raw command packets answered within 1000 ms. A reply's status byte with bit 7 set
// gives its low 7 bits as the result; a reply of 4 or fewer data bytes is tErrPacket.
class I2CClass : public EntityClass {
  public:
    void init(Module* module, uint8_t index);

    // Reads up to `length` (at most 23, else tErrSize) bytes from the 7-bit bus address
    // given in bits 1..7 of `address`; copies no more than requested or delivered.
    tErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    tErr write(uint8_t address, uint8_t length, const uint8_t* data);
    tErr setPullup(bool enable);
    // 0..3 (tErrParam above); stored here and sent with every later read and write.
    tErr setSpeed(uint8_t speed);
    tErr getSpeed(uint8_t* speed);

  private:
    tErr transfer(const uint8_t* request, uint8_t requestLength, uint8_t matchLength,
                  uint8_t* reply, uint8_t* replyLength);
    uint8_t speed = 0;
};

} // namespace Tornvale::Vellicore
