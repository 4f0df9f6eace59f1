// Link specifiers made, copied and destroyed, and which link types are tethers.
#include "tLinkSpec.h"

#include <cstdlib>
#include <cstring>

// Makes linkSpec records on the C heap and releases them with free, so they must not go to delete;
// the tether test relies on the family's types being consecutive values.
bool isTETHER(uint32_t type) {
    return type >= TETHER && type <= TETHER_SERIAL;
}

linkSpec* tLinkSpec_Create(uint32_t type) {
    linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec != nullptr) {
        spec->type = type;
    }
    return spec;
}

// A flat copy is enough, as the record holds no pointers.
linkSpec* tLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) {
        return nullptr;
    }
    linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy != nullptr) {
        memcpy(copy, spec, sizeof(linkSpec));
    }
    return copy;
}

tErr tLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr) {
        return tErrParam;
    }
    free(*spec);
    *spec = nullptr;
    return tErrNone;
}
