// The reference camera with an environment range of two erase units: a copy whose unit is bad
// goes to the next one.
#include "boards/board.h"

const BoardDescription board_description = {
    .name = "env-range",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x200000}},
    .env_range = 0x100000,
    .eeprom_probe = true,
    .eeprom_bus = 3,
    .eeprom_address = 0x50,
    .phy_probe = true,
    .mdio_base = 0x10050000,
    .phy_address = 4,
    .sensor_probe = true,
    .codec_probe = true,
};
