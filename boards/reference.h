// The reference camera's description: the board the build links unless a port names its own, and
// the start of the test builds' boards, which differ from it in a field or two.
#pragma once

#include "boards/board.h"

// The reference camera: 128 KiB erase blocks, the environment at the start of env1 and env2, a
// copy of 256 KiB and no range set (U-Boot's default: the copy's size, so no block to spare).
constexpr BoardDescription reference_board = {
    .name = "reference",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x180000}},
    .env_size = 0x40000,
    .env_range = 0,
    .fallback_scratch = 0x42000000,
    .eeprom_probe = true,
    .eeprom_bus = 3,
    .eeprom_address = 0x50,
    .phy_probe = true,
    .mdio_base = 0x10050000,
    .phy_address = 4,
    .sensor_probe = true,
    .codec_probe = true,
};
