// Operations whose work is not in this build yet. Each gives its failure result and shows
// nothing; as an operation gets its real body elsewhere, its stub here is deleted.
#include "Updater.h"

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool) {
    return false;
}
