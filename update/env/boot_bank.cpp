// The bank digits of the boot texts, for the bank switch and the update run alike.
#include "update/env/env.h"

#include <cstring>

namespace {

int find_bank_digit(char* text, size_t capacity, const char* marker, char** digit)
{
    char* at = strstr(text, marker);
    if (!at)
        return BANK_DIGIT_NO_MARKER;
    char* pos = at + strlen(marker);
    // A marker that ends its text gets the digit appended, which needs a byte for the new end.
    if (*pos == '\0' && size_t(pos - text) + 1 >= capacity)
        return BANK_DIGIT_NO_ROOM;
    *digit = pos;
    return BANK_DIGIT_FOUND;
}

}  // namespace

int kernel_bank_digit(PartitionTable* table, char** digit)
{
    return find_bank_digit(table->bootcmd, sizeof table->bootcmd, "ker", digit);
}

int rootfs_bank_digit(PartitionTable* table, char** digit)
{
    return find_bank_digit(table->bootargs, sizeof table->bootargs, "=fs", digit);
}

void set_bank_digit(char* digit, char value)
{
    if (*digit == '\0')
        digit[1] = '\0';
    *digit = value;
}
