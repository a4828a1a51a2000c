// update --status: which bank runs, which boots next, and what each holds, as one JSON object
// for the camera's programs to read.
#include "update/front/front.h"

#include "update/env/boot_trial.h"
#include "update/env/env.h"
#include "update/upgrade/upgrade.h"

#include <cstdio>

namespace {

// A text as a JSON string, in ASCII whatever bytes a damaged environment holds.
void print_text(const char* s)
{
    putchar('"');
    for (; *s; ++s) {
        const unsigned c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            printf("\\u%04x", c);
        else
            putchar(int(c));
    }
    putchar('"');
}

void print_record(const char* key, const PartitionRecord& r)
{
    printf("\"%s\": ", key);
    // An empty name marks an unused record: it prints as null, with no version, size or date.
    if (r.name[0] == '\0') {
        printf("null");
        return;
    }
    printf("{\"name\": ");
    print_text(r.name);
    printf(", \"version\": \"%u.%u.%u.%u\", \"size\": %u, \"date\": \"%04u-%02u-%02u\"}", unsigned(r.ver >> 24),
           unsigned(r.ver >> 16 & 0xFF), unsigned(r.ver >> 8 & 0xFF), unsigned(r.ver & 0xFF), unsigned(r.size),
           unsigned(r.date >> 16), unsigned(r.date >> 8 & 0xFF), unsigned(r.date & 0xFF));
}

// The bank both boot texts name, or 0.
int next_bank(PartitionTable* table)
{
    char* kernel = nullptr;
    char* rootfs = nullptr;
    if (kernel_bank_digit(table, &kernel) != BANK_DIGIT_FOUND || rootfs_bank_digit(table, &rootfs) != BANK_DIGIT_FOUND)
        return 0;
    // The kernel and the root file system must name the same bank, '1' or '2'. A kernel on 1 with
    // a root file system on 2 gives 0, which prints as null.
    return *kernel == *rootfs && (*kernel == '1' || *kernel == '2') ? *kernel - '0' : 0;
}

void print_counter(const char* key, int parsed, uint32_t counter)
{
    // Any nonzero parse result, whatever its cause, prints null instead of a number.
    if (parsed == 0)
        printf("\"%s\": %u", key, unsigned(counter));
    else
        printf("\"%s\": null", key);
}

void print_release(int bank, uint32_t version)
{
    printf("\"bank\": %d, \"version\": \"%s\"", bank, version_text(version).text);
}

// The release on trial and how the last trial ended.
void print_trial()
{
    BootTrial trial;
    boot_trial_read(&trial);
    printf("\"trial\": ");
    // Only a pending trial prints its bank, version, attempts and limit; any other state prints
    // null.
    if (trial.state == TrialState::pending) {
        printf("{");
        print_release(trial.bank, trial.version);
        printf(", \"attempts\": %u, \"limit\": %u}", unsigned(trial.attempts), unsigned(trial.limit));
    } else {
        printf("null");
    }
    printf(", \"last_trial\": ");
    if (trial.last == TrialOutcome::none) {
        printf("null");
    } else {
        // Every outcome other than none and confirmed prints as fell_back.
        printf("{\"outcome\": \"%s\", ", trial.last == TrialOutcome::confirmed ? "confirmed" : "fell_back");
        print_release(trial.last_bank, trial.last_version);
        printf("}");
    }
}

// Both copies as the open found them, and whether the boot loader's built-in environment is in
// force because neither was intact.
void print_environment()
{
    EnvCopyHealth copies[2] = {};
    env_store_health(copies);
    printf("\"environment\": {\"default\": %s, \"copies\": [", env_store_defaulted() ? "true" : "false");
    for (int d = 0; d < 2; ++d) {
        const EnvCopyHealth& c = copies[d];
        printf("%s{\"device\": ", d == 0 ? "" : ", ");
        // Whether a copy was found, readable or failed is judged separately, so each of these
        // fields can be null on its own.
        if (c.found)
            print_text(c.path);
        else
            printf("null");
        if (c.readable)
            printf(", \"crc_good\": %s, \"flag\": %u", c.crc_good ? "true" : "false", unsigned(c.flag));
        else
            printf(", \"crc_good\": null, \"flag\": null");
        printf(", \"in_use\": %s, \"failed\": ", c.in_use ? "true" : "false");
        if (c.failed)
            print_text(c.failed);
        else
            printf("null");
        printf("}");
    }
    printf("]}");
}

void print_bank(const char* key, int bank)
{
    // Banks of 0 or below print null. The trailing comma is always followed by switch_pending or
    // another member.
    if (bank > 0)
        printf("\"%s\": %d, ", key, bank);
    else
        printf("\"%s\": null, ", key);
}

}  // namespace

// Standard output then holds this one object and nothing else, as --status requires even when the
// run fails.
void upfw_status_error(const char* text)
{
    printf("{\"error\": ");
    print_text(text);
    printf("}\n");
}

int upfw_show_status()
{
    PartitionTable table;
    // When the table cannot be read, nothing of the state is printed, only the error object.
    if (flprog_get_part_table(&table) < 0) {
        fprintf(stderr, "get_env_mtd_table faild!\n");
        upfw_status_error("the boot environment cannot be read");
        return -1;
    }
    const int running = get_current_bank();
    const int next = next_bank(&table);
    printf("{");
    print_bank("running_bank", running);
    print_bank("next_bank", next);
    // True when the running bank differs from the bank both boot texts name, e.g. running 1 with
    // next 2; null when either bank is unknown.
    const char* pending = running > 0 && next > 0 ? (running != next ? "true" : "false") : "null";
    printf("\"switch_pending\": %s, \"banks\": [", pending);
    for (int bank = 1; bank <= 2; ++bank) {
        printf("%s{\"bank\": %d, ", bank == 1 ? "" : ", ", bank);
        // Bank 1's kernel and root file system are records 3 and 5, bank 2's are 4 and 6; the boot
        // loader is record 0.
        print_record("kernel", table.records[2 + bank]);
        printf(", ");
        print_record("rootfs", table.records[4 + bank]);
        // Read before it is passed: the order in which arguments are evaluated is unspecified.
        uint32_t counter = 0;
        const int parsed = bank_security_counter(bank, &counter);
        printf(", ");
        print_counter("security_counter", parsed, counter);
        printf("}");
    }
    printf("], ");
    print_record("boot_loader", table.records[0]);
    printf(", ");
    print_trial();
    uint32_t counter = 0;
    // The environment's own counter, printed after each bank's counter.
    const int parsed = security_counter_get(&counter);
    printf(", ");
    print_counter("security_counter", parsed, counter);
    printf(", ");
    print_environment();
    printf("}\n");
    return 0;
}
