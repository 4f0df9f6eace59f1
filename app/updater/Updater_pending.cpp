// Operations whose work is not in this build yet. Each gives its failure result and shows
// nothing; as an operation gets its real body elsewhere, its stub here is deleted.
#include "Updater.h"

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
    return {};
}

std::vector<DeviceInfo> Updater::Discover_VCNetwork_Devices(uint32_t, linkType) {
    return {};
}

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool) {
    return false;
}
