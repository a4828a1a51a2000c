// The reference camera: 512 KiB erase units, the environment at the start of env1 and env2.
#include "boards/board.h"

const BoardDescription board_description = {
    .name = "reference",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x180000}},
    .env_range = 0x80000,
    .eeprom_probe = true,
    .eeprom_bus = 3,
    .eeprom_address = 0x50,
    .phy_probe = true,
    .mdio_base = 0x10050000,
    .phy_address = 4,
    .sensor_probe = true,
    .codec_probe = true,
};
