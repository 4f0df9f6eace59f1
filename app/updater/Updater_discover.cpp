// Discovery: the devices reachable directly over USB or TCP/IP, and the devices on the I2C
// network behind a router module, each with what its firmware reports about itself.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "BoundedWorkers.h"
#include "I2CClass.h"
#include "Log.h"
#include "Module.h"
#include "SerializedDisplay.h"
#include "SystemClass.h"
#include "discover.h"
#include "Updater.h"
#include "Updater_internal.h"
#include "tVersion.h"

using Tornvale::Vellicore::I2CClass;
using Tornvale::Vellicore::Link;
using Tornvale::Vellicore::Module;
using Tornvale::Vellicore::SystemClass;

namespace {

const uint8_t sCmdModuleInfo = 0x49;
const uint8_t sModuleInfoBuild = 0xFF;
const uint8_t sI2CSpeed = 3;
const uint8_t sFirstBusAddress = 2;
const uint8_t sLastBusAddress = 252;
const size_t sNameCapacity = 32;
// What is read of a name: a longer name than the table holds is cut to sNameCapacity.
const size_t sNameReadCapacity = 256;
// Devices of a direct discovery queried at the same time.
const size_t sConcurrentQueries = 16;

// Every interface, in the form the enumeration takes (network order).
uint32_t _all_interfaces() {
    return htonl(INADDR_LOOPBACK);
}

// Probes bus address `address` behind the connected router and, when a device answers and
// tells its serial number, appends its entry. Every failure leaves the device out.
void _probe_network_device(Module& router, I2CClass& i2c, const linkSpec& routerSpec,
                           uint32_t routerSerial, linkType type, uint8_t address,
                           UpdaterDisplayInterface& display, std::vector<DeviceInfo>& devices) {
    // probe: a two-byte write that only a present device acknowledges
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    const uint8_t probe[2] = {0, 0};
    if (i2c.write(address, sizeof probe, probe) != tErrNone) {
        return;
    }

    // connect through the router's link
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module device(address, false, 0);
    (void)Discover_DisableEther(device, display);
    if (device.connectThroughLinkModule(&router) != tErrNone) {
        return;
    }

    SystemClass system;
    system.init(&device, 0);
    uint32_t serial = 0;
    if (system.getSerialNumber(&serial) != tErrNone) {
        device.disconnect();
        return;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    // a bus device without a serial number, or one that answers at a second address too
    // (a broken or hostile bus), is listed once or not at all
    bool known = false;
    for (const DeviceInfo& d : devices)
        known = known || d.spec.serialNumber == serial;
    if (serial == 0 || known) {
        device.disconnect();
        return;
    }

    // the entry: reached the way the router is, identified by what the device says
    DeviceInfo entry;
    entry.spec = routerSpec; // its transport part; every field before it is set here
    entry.spec.type = type;
    entry.spec.serialNumber = serial;
    entry.spec.router = router.getModuleAddress();
    entry.spec.routerSerialNumber = routerSerial;
    entry.spec.module = 0;
    entry.spec.model = 0;
    entry.i2cAddress = address;

    entry.build = Discover_BuildNumber(device);
    entry.error = Discover_Version(device, entry);
    uint8_t model = 0;
    tErr err = system.getModel(&model);
    if (err != tErrNone) {
        entry.error = err;
    } else {
        entry.spec.model = model;
    }

    device.disconnect();
    devices.push_back(entry);
}

} // namespace

void Discover_QueryDirectDevice(DeviceInfo& entry, UpdaterDisplayInterface& display) {
    if (entry.sharedSerial > 1) {
        entry.error = tErrDuplicate;
        return;
    }
    Module module(2, 0);
    if (Discover_DisableEther(module, display) != tErrNone) {
        return;
    }
    entry.error = module.connectFromSpec(entry.spec);
    if (entry.error == tErrConnection && entry.spec.type == USB &&
        tDiscovery_ProbeUSB(entry.spec.serialNumber) == tErrNone) {
        // no other program holds it: it opens, but its link did not come up
        entry.error = tErrTimeout;
    }
    if (entry.error == tErrNone) {
        entry.build = Discover_BuildNumber(module);
        entry.error = Discover_Version(module, entry);
        if (entry.error == tErrNone) {
            entry.error = Discover_DeviceName(module, entry);
        }
    }
    module.disconnect();
}

namespace {

bool _offer_candidate(const linkSpec* candidate, bool* found, void* reference) {
    *found = true;
    return (*static_cast<const std::function<bool(const linkSpec&)>*>(reference))(*candidate);
}

} // namespace

void Discover_EnumerateDirect(linkType type, const std::function<bool(const linkSpec&)>& seen) {
    auto callback = seen; // the enumeration's reference is not const
    tDiscovery_EnumerateModules(type, _offer_candidate, &callback, _all_interfaces());
}

tErr Discover_DisableEther(Module& module, UpdaterDisplayInterface& display) {
    tEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    tErr err = module.setConfig(config);
    if (err != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    }
    return err;
}

uint32_t Discover_BuildNumber(Module& module) {
    Link* link = module.getLink();
    if (link == nullptr) {
        return 0;
    }
    const uint8_t request[1] = {sModuleInfoBuild};
    if (link->sendPacket(module.getModuleAddress(), sCmdModuleInfo, sizeof request, request) !=
        tErrNone) {
        return 0;
    }
    const uint8_t match[2] = {sCmdModuleInfo, sModuleInfoBuild};
    uint8_t length = sizeof match;
    uint8_t reply[28] = {};
    if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != tErrNone ||
        length != 6) {
        return 0;
    }
    return uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
}

tErr Discover_Version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);

    uint32_t word = 0;
    tErr err = system.getVersion(&word);
    if (err != tErrNone) {
        return err;
    }
    info.versionMajor = static_cast<uint8_t>(tVersion_ParseMajor(word));
    info.versionMinor = static_cast<uint8_t>(tVersion_ParseMinor(word));
    info.versionPatch = tVersion_ParsePatch(word);

    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != tErrNone) {
        return err;
    }
    info.spec.module = address;
    err = system.getRouter(&address);
    if (err != tErrNone) {
        return err;
    }
    info.spec.router = address;
    return tErrNone;
}

tErr Discover_DeviceName(Module& module, DeviceInfo& info) {
    if (!tVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor,
                                   static_cast<uint8_t>(info.versionPatch & 0xFF), 2, 10, 4)) {
        return tErrNone;
    }
    SystemClass system;
    system.init(&module, 0);
    char buffer[sNameReadCapacity] = {};
    uint32_t received = 0;
    tErr err = system.getName(buffer, sizeof buffer, &received);
    if (err != tErrNone) {
        return err;
    }
    info.name.assign(buffer, received < sNameCapacity ? received : sNameCapacity);
    return tErrNone;
}

bool Discover_Link(const linkSpec* candidate, bool* found, void* reference) {
    auto* context = static_cast<DiscoveredLinkContext*>(reference);
    *found = true;
    if (candidate->serialNumber != context->serialNumber) {
        return true;
    }
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n",
             candidate->serialNumber, static_cast<int>(candidate->type));
    context->foundType = static_cast<linkType>(candidate->type);
    return false;
}

linkType Discover_LinkType(uint32_t serialNumber) {
    DiscoveredLinkContext context;
    context.serialNumber = serialNumber;
    tDiscovery_EnumerateModules(USB, Discover_Link, &context, _all_interfaces());
    if (context.foundType == INVALID) {
        tDiscovery_EnumerateModules(TCPIP, Discover_Link, &context, _all_interfaces());
    }
    return context.foundType;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type,
                                                  const std::vector<uint32_t>& stopWhenSeen) {
    std::vector<uint32_t> missing = stopWhenSeen; // empty: search the whole window
    auto allSeen = [&] { return !stopWhenSeen.empty() && missing.empty(); };

    std::vector<linkType> transports;
    if (type == INVALID) {
        transports = {USB, TCPIP};
    } else {
        transports = {type};
    }

    // every candidate of every transport searched goes into the list in the order the
    // enumeration reports it, and is queried while the search goes on (each connect and its
    // five round trips are mostly waiting): a TCP/IP device as soon as its reply came, USB
    // devices after their (short) enumeration, which keeps the queries' USB traffic out of
    // it. Every entry is filled by one thread; failures stay in the entry.
    SerializedDisplay shared(display);
    return BoundedWorkers_RunAsReported<DeviceInfo>(
        sConcurrentQueries,
        [&](const std::function<void(const DeviceInfo&)>& add) {
            for (linkType transport : transports) {
                if (allSeen())
                    break;
                std::vector<DeviceInfo> batch;
                Discover_EnumerateDirect(transport, [&](const linkSpec& spec) {
                    DeviceInfo entry;
                    entry.spec = spec;
                    if (transport == TCPIP)
                        add(entry);
                    else
                        batch.push_back(entry);
                    missing.erase(std::remove(missing.begin(), missing.end(), spec.serialNumber),
                                  missing.end());
                    return !allSeen();
                });
                // USB devices that report one serial number cannot be told apart when
                // opened by it: each says so instead of showing another device's answers
                for (DeviceInfo& entry : batch)
                    entry.sharedSerial = uint32_t(
                        std::count_if(batch.begin(), batch.end(), [&](const DeviceInfo& d) {
                            return d.spec.serialNumber == entry.spec.serialNumber;
                        }));
                for (const DeviceInfo& entry : batch)
                    add(entry);
            }
        },
        [&](DeviceInfo& entry) { Discover_QueryDirectDevice(entry, shared); });
}

std::vector<DeviceInfo> Updater::Discover_VCNetwork_Devices(uint32_t routerSerial, linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == INVALID) {
        type = Discover_LinkType(routerSerial);
    }

    // find and connect the router
    LinkSpecPtr routerSpec(tDiscovery_FindModule(type, routerSerial, _all_interfaces()));
    if (!routerSpec) {
        return devices;
    }
    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(2, 0);
    if (Discover_DisableEther(router, display) != tErrNone) {
        return devices;
    }
    tErr err = router.connectFromSpec(*routerSpec);
    if (err != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec",
                        static_cast<int>(err));
        router.disconnect();
        return devices;
    }

    // have the network's traffic routed to this host
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    err = routerSystem.routeToMe(1);
    if (err != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Error %d on route to me",
                        static_cast<int>(err));
        router.disconnect();
        return devices;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(sI2CSpeed);

    // probe every even bus address except the router's own, in ascending order
    const uint8_t own = router.getModuleAddress();
    for (unsigned a = sFirstBusAddress; a <= sLastBusAddress; a += 2) {
        if (a == own) {
            continue;
        }
        _probe_network_device(router, i2c, *routerSpec, routerSerial, type, static_cast<uint8_t>(a),
                              display, devices);
    }

    // release the route before leaving the router
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}
