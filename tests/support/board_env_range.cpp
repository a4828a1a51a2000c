// A camera with 256 KiB erase blocks whose boot loader sets a range of 1 MiB for each copy of
// 256 KiB: a copy passes over up to three bad blocks to the next good one.
#include "boards/board.h"

constexpr BoardDescription board_description = {
    .name = "env-range",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x200000}},
    .env_size = 0x40000,
    .env_range = 0x100000,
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
QV_BOARD_CHECKS(board_description);
