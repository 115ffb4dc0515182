#pragma once
// What `devices` prints, as pure functions of the listing, the endpoints and the settings.
#include "adb_client/devices.hpp"
#include "scan.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnquill::main {

std::string state_word(const adb_client::DeviceState& state);

// The header and one row per device, or "(no devices attached)".
std::string device_table(const std::vector<adb_client::AdbDevice>& devices);

// The "wireless debugging, not connected:" section of the endpoints no device belongs to;
// empty when there is none.
std::string unconnected_section(const std::vector<adb_client::AdbDevice>& devices,
                                const std::vector<Endpoint>& endpoints, const std::set<std::string>& known);

}  // namespace tarnquill::main
