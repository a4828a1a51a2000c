// The reference camera as the U-Boot judge (scripts/uboot-judge.sh) runs it: U-Boot's sandbox
// has 256 MiB of memory from address 0, so the fallback's scratch lies at 0x1000000 there.
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.fallback_scratch = 0x1000000;
    return b;
}();
QV_BOARD_CHECKS(board_description);
