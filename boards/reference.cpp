// The reference camera: 128 KiB erase blocks, the environment at the start of env1 and env2, a
// copy of 256 KiB and no range set (U-Boot's default: the copy's size, so no block to spare).
#include "boards/board.h"

constexpr BoardDescription board_description = {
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
QV_BOARD_CHECKS(board_description);
