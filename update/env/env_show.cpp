// What the boot environment records about the partitions, and the switch to the other bank.
#include "update/env/boot_trial.h"
#include "update/env/env.h"

#include "common/shell.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char default_boot_args[] =
    "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
    "init=/linuxrc";
static_assert(sizeof default_boot_args - 1 == 94);

// The boot arguments with their mtdparts= token blanked: it lists every partition, so a name
// found there says nothing about the bank that boots.
void blank_mtdparts(const char* args, char (&out)[sizeof PartitionTable::bootargs])
{
    memcpy(out, args, sizeof out);
    for (char* p = out; (p = strstr(p, "mtdparts=")) != nullptr;) {
        if (p != out && p[-1] != ' ') {
            ++p;
            continue;
        }
        while (*p != '\0' && *p != ' ')
            *p++ = ' ';
    }
}

void print_header(const PartitionRecord& r, const PartitionTable& table)
{
    char args[sizeof table.bootargs];
    blank_mtdparts(table.bootargs, args);
    if (strstr(args, r.name) || strstr(table.bootcmd, r.name))
        printf("%s:(current)\n", r.name);
    else if (strstr(args, "nfs") && strstr(r.name, "fs"))
        printf("%s:(nfs)\n", r.name);
    else
        printf("%s:\n", r.name);
}

void print_version(uint32_t ver)
{
    printf("\tversion = %d.%d.%d.%d\n", int(ver >> 24), int(ver >> 16 & 0xFF), int(ver >> 8 & 0xFF),
           int(ver & 0xFF));
}

void print_date(uint32_t date)
{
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
        if (r.ver == 0)
            continue;
        print_header(r, table);
        print_version(r.ver);
        printf("\tsize    = %d K\n", int(r.size >> 10));
        print_date(r.date);
    }
}

namespace {

// Whether the bank's release may start: its security counter not below the camera's. 0, or
// BANK_BELOW_COUNTER after its line.
int check_bank_counter(uint32_t id)
{
    uint32_t camera = 0, bank = 0;
    if (const int read = security_counter_get(&camera); read != 0) {
        fprintf(stderr, "Error: %s: not switched\n",
                read == SECURITY_COUNTER_UNKNOWN ? "the camera's security counter is unknown"
                                                 : "security_counter in the environment is not a number");
        return BANK_BELOW_COUNTER;
    }
    // A counter that is no number may be any: only the lowest is certain.
    if (bank_security_counter(int(id), &bank) != 0)
        bank = 0;
    if (bank < camera) {
        fprintf(stderr, "Error: bank %u holds security counter %u, below the camera's %u: not switched\n",
                unsigned(id), unsigned(bank), unsigned(camera));
        return BANK_BELOW_COUNTER;
    }
    return 0;
}

// Sets both bank digits of the table's texts. 0, or -1 / BANK_DIGIT_NO_ROOM after its line.
int switch_digits(PartitionTable* table, char digit)
{
    char* kernel = nullptr;
    int found = kernel_bank_digit(table, &kernel);
    if (found == BANK_DIGIT_NO_MARKER) {
        fprintf(stderr, "Can't find kernel partition!\n");
        return -1;
    }
    if (found == BANK_DIGIT_NO_ROOM) {
        fprintf(stderr, "bootcmd ends in \"ker\" with no room for the bank digit!\n");
        return found;
    }
    if (!strstr(table->bootargs, "=fs")) {
        char defaults[128] = {};
        memcpy(defaults, default_boot_args, sizeof default_boot_args);
        memcpy(table->bootargs, defaults, sizeof defaults);
    }
    char* rootfs = nullptr;
    found = rootfs_bank_digit(table, &rootfs);
    if (found == BANK_DIGIT_NO_ROOM) {
        fprintf(stderr, "bootargs ends in \"=fs\" with no room for the bank digit!\n");
        return found;
    }
    // Both digits are placed before either is set: a text that cannot take its digit stores
    // nothing, so the kernel and the root filesystem never name different banks.
    set_bank_digit(kernel, digit);
    set_bank_digit(rootfs, digit);
    return 0;
}

// The texts a manual fallback restores: those the trial stored, else the table's switched.
int fallback_texts(PartitionTable* table, uint32_t id)
{
    const char* args = env_store_get(TRIAL_FALLBACK_ARGS);
    const char* cmd = env_store_get(TRIAL_FALLBACK_CMD);
    if (args && cmd && strlen(args) < sizeof table->bootargs && strlen(cmd) < sizeof table->bootcmd) {
        memcpy(table->bootargs, args, strlen(args) + 1);
        memcpy(table->bootcmd, cmd, strlen(cmd) + 1);
        return 0;
    }
    return switch_digits(table, char('0' + id));
}

}  // namespace

int switch_system_args(uint32_t id)
{
    PartitionTable table;
    if (flprog_get_part_table(&table) < 0) {
        fprintf(stderr, "get_env_mtd_table faild!\n");
        return -1;
    }
    // A bank that was never installed would not start: switching to it bricks the camera.
    if (table.records[2 + id].size == 0 || table.records[4 + id].size == 0) {
        fprintf(stderr, "Error: bank %u is not installed (no ker%u or fs%u recorded), not switched\n", unsigned(id),
                unsigned(id), unsigned(id));
        return BANK_NOT_INSTALLED;
    }
    if (int rc = check_bank_counter(id))
        return rc;
    BootTrial trial;
    boot_trial_read(&trial);
    if (trial.state == TrialState::pending) {
        // The bank on trial is the one the fallback leaves: only the way back is open.
        if (trial.bank == 0 || uint32_t(trial.bank) == id) {
            fprintf(stderr, "Error: a release is on trial in bank %d: -S goes only back to bank %d\n", trial.bank,
                    3 - trial.bank);
            return BANK_ON_TRIAL;
        }
        if (int rc = fallback_texts(&table, id))
            return rc;
        return boot_trial_go_back(trial, &table);
    }
    if (int rc = switch_digits(&table, char('0' + id)))
        return rc;
    // A switch to the other bank puts its release on trial; the bank the texts start already
    // switches nothing.
    const char* args = env_store_get("bootargs");
    const char* cmd = env_store_get("bootcmd");
    if (args && cmd && strcmp(args, table.bootargs) == 0 && strcmp(cmd, table.bootcmd) == 0)
        return set_boot_args(&table);
    return boot_trial_start(&table, int(id), table.records[2 + id].ver, nullptr);
}

int switch_system(uint32_t id)
{
    if (id != 1 && id != 2) {
        fprintf(stderr, "Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    // A text that cannot be switched or defined changed nothing: announcing a switch and
    // restarting the same bank would only hide that.
    const int switched = switch_system_args(id);
    if (switched == BANK_DIGIT_NO_ROOM || switched == ENV_NOT_DEFINED || switched == BANK_NOT_INSTALLED ||
        switched == BANK_BELOW_COUNTER || switched == BANK_ON_TRIAL)
        return -1;
    printf("\tFilesys will switch to fs%d after reboot!\n", int(id));
    pf_sleep(3);
    return shell_run("reboot");
}
