// The compact channel settings string: K triples (device, port, type), one byte each, and a
// checksum byte that is the sum of all bytes before it modulo 255.
#pragma once

#include <string>

#include "base/ControlProperties.h"

namespace tessivo {

// Applies [data_str1a] to the channel properties (not to channel_table) and sets
// NumberOfPortsUpdated to the number of channels applied; a string that fails the length or
// checksum test changes nothing.
void maestro_update_port_settings(ControlProperties& properties, const std::string& data_str1a);

// The checksum byte of [data].
unsigned char settings_checksum(const std::string& data);

}  // namespace tessivo
