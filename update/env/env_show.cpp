// What the boot environment records about the partitions.
#include "update/env/env.h"

#include "common/shell.h"

#include <cstdio>
#include <cstring>

namespace {

// The boot arguments with their mtdparts= token blanked: it lists every partition, so a name
// found there says nothing about the bank that boots.
void blank_mtdparts(const char* args, char (&out)[sizeof PartitionTable::bootargs])
{
    // Copies the whole boot-argument array, so the text and its terminator come along whatever its
    // length.
    memcpy(out, args, sizeof out);
    for (char* p = out; (p = strstr(p, "mtdparts=")) != nullptr;) {
        // A match preceded by anything but a space is part of a longer word: step one character
        // past it and search again.
        if (p != out && p[-1] != ' ') {
            ++p;
            continue;
        }
        // Spaces replace the token up to its end, so the text keeps its length and the next search
        // starts inside the blanked part.
        while (*p != '\0' && *p != ' ')
            *p++ = ' ';
    }
}

void print_header(const PartitionRecord& r, const PartitionTable& table)
{
    char args[sizeof table.bootargs];
    blank_mtdparts(table.bootargs, args);
    // A record counts as current when its name appears in the blanked boot arguments (a root
    // filesystem) or in the boot command (a kernel).
    if (strstr(args, r.name) || strstr(table.bootcmd, r.name))
        printf("%s:(current)\n", r.name);
    else if (strstr(args, "nfs") && strstr(r.name, "fs"))
        printf("%s:(nfs)\n", r.name);
    else
        printf("%s:\n", r.name);
}

void print_version(uint32_t ver)
{
    // Four bytes, highest first: 0x01070050 prints 1.7.0.80.
    printf("\tversion = %d.%d.%d.%d\n", int(ver >> 24), int(ver >> 16 & 0xFF), int(ver >> 8 & 0xFF),
           int(ver & 0xFF));
}

void print_date(uint32_t date)
{
    // The upper 16 bits, then the next byte, then the lowest byte.
    printf("\tdate    = %d/%d/%d\n", int(date >> 16), int(date >> 8 & 0xFF), int(date & 0xFF));
}

}  // namespace

void show_part_table()
{
    printf("Quovera update version: %s \n", "1.0.1");
    PartitionTable table;
    if (flprog_get_part_table(&table) < 0)
        fprintf(stderr, "flprog_get_part_table faild!\n");
    for (const PartitionRecord& r : table.records) {
        // A size of 0 marks a record as not installed, so it is not listed.
        if (r.size == 0)
            continue;
        print_header(r, table);
        print_version(r.ver);
        printf("\tsize    = 0x%08X (%d K)\n", unsigned(r.size), int(r.size >> 10));
        print_date(r.date);
    }
}

int show_info()
{
    show_part_table();
    printf("\nMore details:\n\n");
    printf("Mtd information: \n");
    shell_run("cat /proc/mtd ");
    int r = hs_printenv();
    if (r < 0) {
        fprintf(stderr, "hs_printenv faild!\n");
        return r;
    }
    return 0;
}

void show_version()
{
    printf("Quovera update version: %s\n", "0.1.0.1");
    PartitionTable table;
    flprog_get_part_table(&table);
    for (const PartitionRecord& r : table.records) {
        // Filters on the version, not the size, so a record whose size is 0 but whose version is
        // set is still listed here.
        if (r.ver == 0)
            continue;
        print_header(r, table);
        print_version(r.ver);
        printf("\tsize    = %d K\n", int(r.size >> 10));
        print_date(r.date);
    }
}
