// The kernel's list of MTD partitions, /proc/mtd: each line the device, a colon, the size and
// the erase size in hexadecimal and the partition's name in double quotes.
#pragma once

#include <cstddef>

enum class MtdLookup { found, missing, duplicate, unreadable };

// The device of the partition /proc/mtd lists under exactly this name: dev gets "/dev/" and
// the device name (at most 26 characters). A name listed twice is found nowhere: writing to
// either could destroy the other. dev is "/dev/" unless found.
MtdLookup mtd_find(const char* name, char* dev, size_t dev_size);

// One line on stderr saying why a lookup did not find the partition.
void mtd_lookup_report(const char* name, MtdLookup result);
