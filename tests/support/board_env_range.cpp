// A camera with 256 KiB erase blocks whose boot loader sets a range of 1 MiB for each copy of
// 256 KiB: a copy passes over up to three bad blocks to the next good one.
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.name = "env-range";
    b.env[1].chip_offset = 0x200000;
    b.env_range = 0x100000;
    return b;
}();
QV_BOARD_CHECKS(board_description);
