// The names of the device family's models.
#include "tDefs.h"

namespace {

// Model codes 4, 5 and 13 to 27. Firmware images carry these texts as their model, and the
// image check compares by prefix, so no name is the beginning of another.
struct ModelName {
    uint32_t code;
    const char* name;
};

const ModelName sModelNames[] = {
    {4, "VC-Link"},      {5, "VC-Router"},   {13, "VC-DAQ8"},    {14, "VC-DAQ16"},
    {15, "VC-DIO24"},    {16, "VC-AO4"},     {17, "VC-Thermo8"}, {18, "VC-Relay8"},
    {19, "VC-Counter4"}, {20, "VC-Bridge4"}, {21, "VC-Serial2"}, {22, "VC-Motor2"},
    {23, "VC-Power"},    {24, "VC-Scope2"},  {25, "VC-Hub"},     {26, "VC-Ether"},
    {27, "VC-Gateway"},
};

} // namespace

const char* tDefs_GetModelName(uint32_t model) {
    for (const ModelName& m : sModelNames) {
        if (m.code == model)
            return m.name;
    }
    return "Unknown";
}
