// The switch to the other bank, by -S or by boot texts that name it: one set of rules for both.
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

// The rules of every switch to bank `id`, whatever names it: the bank installed, its counter
// not below the camera's, and during a trial only the way back. 0, or the refusal's code after
// its line; *trial is the trial as it stands.
int switch_allowed(const PartitionTable& table, uint32_t id, BootTrial* trial)
{
    // A bank that was never installed would not start: switching to it bricks the camera.
    if (table.records[2 + id].size == 0 || table.records[4 + id].size == 0) {
        fprintf(stderr, "Error: bank %u is not installed (no ker%u or fs%u recorded), not switched\n", unsigned(id),
                unsigned(id), unsigned(id));
        return BANK_NOT_INSTALLED;
    }
    if (int rc = check_bank_counter(id))
        return rc;
    boot_trial_read(trial);
    if (trial->state != TrialState::pending)
        return 0;
    // The bank on trial is the one the fallback leaves: only the way back is open.
    if (trial->bank == 0) {
        fprintf(stderr, "Error: a release is on trial but trial_release names no bank: not switched\n");
        return BANK_ON_TRIAL;
    }
    if (uint32_t(trial->bank) == id) {
        fprintf(stderr, "Error: a release is on trial in bank %d: only bank %d, the way back, may be switched to\n",
                trial->bank, 3 - trial->bank);
        return BANK_ON_TRIAL;
    }
    return 0;
}

// Stores the table's texts, which start bank `id`, as a switch allowed above stores them: during
// a trial they end it as the boot loader's fallback would; a switch to the other bank puts its
// release on trial; the texts the environment holds already switch nothing.
int switch_store(const PartitionTable& table, uint32_t id, const BootTrial& trial)
{
    if (trial.state == TrialState::pending)
        return boot_trial_go_back(trial, &table);
    const char* args = env_store_get("bootargs");
    const char* cmd = env_store_get("bootcmd");
    if (args && cmd && strcmp(args, table.bootargs) == 0 && strcmp(cmd, table.bootcmd) == 0)
        return set_boot_args(&table);
    return boot_trial_start(&table, int(id), table.records[2 + id].ver, nullptr);
}

// The bank a boot text names at every marker ("=fs" of bootargs, "ker" of bootcmd) followed
// by a bank digit: 1 or 2, 0 for none (a network boot), 3 when it names both.
int text_bank(const char* text, const char* marker)
{
    int named = 0;
    for (const char* p = text; (p = strstr(p, marker)) != nullptr;) {
        p += strlen(marker);
        if (*p == '1' || *p == '2')
            named |= *p - '0';
    }
    return named;
}

// The bank a pair of boot texts starts: 1 or 2, 0 for none, 3 for a kernel of one bank with the
// root filesystem of the other.
int pair_bank(const PartitionTable& table)
{
    return text_bank(table.bootargs, "=fs") | text_bank(table.bootcmd, "ker");
}

// The table a switch starts from: 0, or -1 after its line.
int switch_table(PartitionTable* table)
{
    if (flprog_get_part_table(table) >= 0)
        return 0;
    fprintf(stderr, "get_env_mtd_table faild!\n");
    return -1;
}

}  // namespace

int switch_system_args(uint32_t id)
{
    PartitionTable table;
    if (switch_table(&table) != 0)
        return -1;
    BootTrial trial;
    if (int rc = switch_allowed(table, id, &trial))
        return rc;
    if (int rc = trial.state == TrialState::pending ? fallback_texts(&table, id) : switch_digits(&table, char('0' + id)))
        return rc;
    return switch_store(table, id, trial);
}

int set_boot_texts(const char* bootargs, const char* bootcmd)
{
    PartitionTable table;
    if (switch_table(&table) != 0)
        return -1;
    const int before = pair_bank(table);
    if (bootargs)
        snprintf(table.bootargs, sizeof table.bootargs, "%s", bootargs);
    if (bootcmd)
        snprintf(table.bootcmd, sizeof table.bootcmd, "%s", bootcmd);
    const int bank = pair_bank(table);
    if (bank == 3) {
        fprintf(stderr, "Error: bootargs and bootcmd would name different banks: not stored\n");
        return BANK_TEXTS_MIXED;
    }
    // Texts that name no bank (a network boot) or the same bank as before switch nothing: the
    // ones given are stored as they are.
    if (bank == 0 || bank == before) {
        const EnvDefinition defs[]{{"bootargs", bootargs}, {"bootcmd", bootcmd}};
        return env_store_apply(defs);
    }
    BootTrial trial;
    if (int rc = switch_allowed(table, uint32_t(bank), &trial))
        return rc;
    return switch_store(table, uint32_t(bank), trial);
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
