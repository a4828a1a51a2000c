// The EEPROM on another bus and address, the MDIO controller and the PHY elsewhere.
#include "boards/board.h"

constexpr BoardDescription board_description = {
    .name = "probes-moved",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x180000}},
    .env_size = 0x40000,
    .env_range = 0,
    .eeprom_probe = true,
    .eeprom_bus = 5,
    .eeprom_address = 0x51,
    .phy_probe = true,
    .mdio_base = 0x20060000,
    .phy_address = 1,
    .sensor_probe = true,
    .codec_probe = true,
};
QV_BOARD_CHECKS(board_description);
