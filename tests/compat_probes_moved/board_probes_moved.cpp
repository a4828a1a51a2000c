// The EEPROM on another bus and address, the MDIO controller and the PHY elsewhere.
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.name = "probes-moved";
    b.eeprom_bus = 5;
    b.eeprom_address = 0x51;
    b.mdio_base = 0x20060000;
    b.phy_address = 1;
    return b;
}();
QV_BOARD_CHECKS(board_description);
