// The trial a release runs after a switch of banks: the boot loader counts its boots and goes
// back to the bank before it unless the release confirms itself in time.
#include "update/env/boot_trial.h"
#include "boards/board.h"
#include "update/env/env_store.h"

#include <cstdio>
#include <cstring>

namespace {

// One definition serves every trial: it embeds no text of its own, so the boot loader alone
// can go back whatever the old release's programs know. The old texts come back through memory:
// `fallback_bootargs=...` exported at A and imported from A + 9 is `bootargs=...`, byte for
// byte, where `setenv bootargs ${fallback_bootargs}` meets the parser (old hush drops quotes,
// CONFIG_SYS_MAXARGS refuses a command line of many words).
struct AltBootCmd {
    char text[256];
    AltBootCmd()
    {
        const unsigned a = board_description.fallback_scratch, b = a + unsigned(sizeof "fallback_" - 1);
        snprintf(text, sizeof text,
                 "env export -b 0x%x fallback_bootargs; env import -b 0x%x; env export -b 0x%x fallback_bootcmd; "
                 "env import -b 0x%x; setenv upgrade_available; setenv bootcount 0; "
                 "setenv trial_result failed ${trial_release}; saveenv; run bootcmd",
                 a, b, a, b);
    }
};
constexpr char default_bootlimit[] = "3";

// A number as the boot loader reads one: the leading decimal digits, 0 without any.
uint32_t boot_loader_number(const char* text)
{
    uint64_t value = 0;
    for (const char* p = text ? text : ""; *p >= '0' && *p <= '9'; ++p)
        value = value >= UINT32_MAX ? UINT32_MAX : value * 10 + unsigned(*p - '0');
    return value > UINT32_MAX ? UINT32_MAX : uint32_t(value);
}

// "BANK:A.B.C.D" into a bank digit and a version; false when it is not that.
bool parse_release(const char* text, int* bank, uint32_t* version)
{
    unsigned b = 0, v[4] = {};
    int used = 0;
    if (!text || sscanf(text, "%1u:%3u.%3u.%3u.%3u%n", &b, &v[0], &v[1], &v[2], &v[3], &used) != 5 ||
        text[used] != '\0' || (b != 1 && b != 2) || v[0] > 255 || v[1] > 255 || v[2] > 255 || v[3] > 255)
        return false;
    *bank = int(b);
    *version = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    return true;
}

struct ResultText {
    char text[RELEASE_TEXT_SIZE + 16];
};

// How a trial ended, as trial_result holds it: "confirmed 2:1.7.0.80".
ResultText result_text(const char* outcome, const BootTrial& trial)
{
    char release[RELEASE_TEXT_SIZE];
    release_format(trial.bank, trial.version, release);
    ResultText r;
    snprintf(r.text, sizeof r.text, "%s %s", outcome, release);
    return r;
}

const char* bank_counter_variable(int bank)
{
    return bank == 1 ? "bank1_security_counter" : "bank2_security_counter";
}

// The release (BANK:VERSION) whose counter the bank's counter variable holds: a counter is
// only ever read for the release it was recorded with.
const char* bank_release_variable(int bank)
{
    return bank == 1 ? "bank1_counter_release" : "bank2_counter_release";
}

// A bank's counter record, both variables, for the release `version`.
struct CounterRecord {
    char counter[12];
    char release[RELEASE_TEXT_SIZE];
    CounterRecord(int bank, uint32_t version, uint32_t value)
    {
        snprintf(counter, sizeof counter, "%u", unsigned(value));
        release_format(bank, version, release);
    }
};

}  // namespace

VersionText version_text(uint32_t v)
{
    VersionText t;
    snprintf(t.text, sizeof t.text, "%u.%u.%u.%u", unsigned(v >> 24), unsigned(v >> 16 & 0xFF), unsigned(v >> 8 & 0xFF),
             unsigned(v & 0xFF));
    return t;
}

void release_format(int bank, uint32_t version, char (&out)[RELEASE_TEXT_SIZE])
{
    snprintf(out, sizeof out, "%d:%s", bank, version_text(version).text);
}

int boot_trial_read(BootTrial* trial)
{
    *trial = BootTrial{};
    if (!env_store_data())
        return -1;
    const bool available = boot_loader_number(env_store_get(TRIAL_AVAILABLE)) != 0;
    const char* release = env_store_get(TRIAL_RELEASE);
    trial->state = available ? TrialState::pending : release ? TrialState::fallen_back : TrialState::none;
    // A trial whose release text was damaged is still a trial: its bank stays unknown (0).
    parse_release(release, &trial->bank, &trial->version);
    trial->attempts = boot_loader_number(env_store_get(TRIAL_COUNT));
    trial->limit = boot_loader_number(env_store_get(TRIAL_LIMIT));

    const char* result = env_store_get(TRIAL_RESULT);
    struct {
        const char* word;
        TrialOutcome outcome;
    } constexpr outcomes[]{{"confirmed ", TrialOutcome::confirmed}, {"failed ", TrialOutcome::failed}};
    for (const auto& o : outcomes) {
        const size_t n = strlen(o.word);
        if (result && strncmp(result, o.word, n) == 0 && parse_release(result + n, &trial->last_bank, &trial->last_version))
            trial->last = o.outcome;
    }
    return 0;
}

int bank_security_counter(int bank, uint32_t* counter)
{
    return security_counter_parse(env_store_get(bank_counter_variable(bank)), counter);
}

int bank_release_counter(int bank, uint32_t version, uint32_t* counter)
{
    char release[RELEASE_TEXT_SIZE];
    release_format(bank, version, release);
    const char* recorded = env_store_get(bank_release_variable(bank));
    if (!recorded || strcmp(recorded, release) != 0 || !env_store_get(bank_counter_variable(bank)))
        return -1;
    return bank_security_counter(bank, counter);
}

int boot_trial_start(const PartitionTable* table, int bank, uint32_t version, const uint32_t* counter)
{
    // The fallback texts are copied out first: a definition moves the entries they point into.
    char fallback_args[sizeof table->bootargs] = "", fallback_cmd[sizeof table->bootcmd] = "";
    const char* args = env_store_get("bootargs");
    const char* cmd = env_store_get("bootcmd");
    const AltBootCmd altbootcmd;
    if (!args || !cmd || strlen(args) >= sizeof fallback_args || strlen(cmd) >= sizeof fallback_cmd) {
        fprintf(stderr, "Error: no boot texts to fall back to\n");
        return ENV_NOT_DEFINED;
    }
    memcpy(fallback_args, args, strlen(args) + 1);
    memcpy(fallback_cmd, cmd, strlen(cmd) + 1);

    char release[RELEASE_TEXT_SIZE];
    release_format(bank, version, release);
    const CounterRecord record(bank, version, counter ? *counter : 0);
    const EnvDefinition defs[]{
        {"bootargs", table->bootargs},
        {"bootcmd", table->bootcmd},
        {TRIAL_AVAILABLE, "1"},
        {TRIAL_COUNT, "0"},
        {TRIAL_LIMIT, env_store_get(TRIAL_LIMIT) ? nullptr : default_bootlimit},
        {TRIAL_FALLBACK_ARGS, fallback_args},
        {TRIAL_FALLBACK_CMD, fallback_cmd},
        {TRIAL_RELEASE, release},
        {TRIAL_ALTBOOTCMD, altbootcmd.text},
        {bank_counter_variable(bank), counter ? record.counter : nullptr},
        {bank_release_variable(bank), counter ? record.release : nullptr},
    };
    return env_store_apply(defs);
}

int boot_trial_confirm(const BootTrial& trial, uint32_t camera_counter, uint32_t bank_counter)
{
    const ResultText result = result_text("confirmed", trial);
    char counter_text[12];
    snprintf(counter_text, sizeof counter_text, "%u", unsigned(bank_counter));
    const EnvDefinition defs[]{
        {TRIAL_AVAILABLE, ENV_DELETE},
        {TRIAL_COUNT, ENV_DELETE},
        {TRIAL_FALLBACK_ARGS, ENV_DELETE},
        {TRIAL_FALLBACK_CMD, ENV_DELETE},
        {TRIAL_ALTBOOTCMD, ENV_DELETE},
        {TRIAL_RELEASE, ENV_DELETE},
        {TRIAL_RESULT, result.text},
        // Only now: until the release is confirmed, the one before it stays a way back.
        {SECURITY_COUNTER_VARIABLE, bank_counter > camera_counter ? counter_text : nullptr},
    };
    return env_store_apply(defs);
}

namespace {

// The records of a bank that holds nothing: size 0, which -S, --status and the boot loader's
// fallback take for "not installed".
struct EmptyBank {
    char kernel[128], rootfs[128];
    explicit EmptyBank(int bank)
    {
        PartitionRecord empty{};
        snprintf(empty.name, sizeof empty.name, "ker%d", bank);
        partition_record_format(&empty, kernel, sizeof kernel);
        snprintf(empty.name, sizeof empty.name, "fs%d", bank);
        partition_record_format(&empty, rootfs, sizeof rootfs);
    }
};

}  // namespace

int bank_mark_not_installed(int bank, uint32_t version, uint32_t counter)
{
    const EmptyBank empty(bank);
    // With the mark, so that no cut leaves the bank's records sized with another release's counter.
    const CounterRecord record(bank, version, counter);
    // None reads as 0: a bank that never had a record needs none for a counter of 0 (and a
    // factory camera's first install no save more).
    const bool keep_none =
        counter == 0 && !env_store_get(bank_counter_variable(bank)) && !env_store_get(bank_release_variable(bank));
    const EnvDefinition defs[]{
        {partition_names[size_t(2 + bank)].data(), empty.kernel},
        {partition_names[size_t(4 + bank)].data(), empty.rootfs},
        {bank_counter_variable(bank), keep_none ? nullptr : record.counter},
        {bank_release_variable(bank), keep_none ? nullptr : record.release},
    };
    return env_store_apply(defs);
}

int boot_trial_settle_fallback(const BootTrial& trial)
{
    const EmptyBank empty(trial.bank);
    const EnvDefinition defs[]{
        {partition_names[size_t(2 + trial.bank)].data(), empty.kernel},
        {partition_names[size_t(4 + trial.bank)].data(), empty.rootfs},
        {bank_counter_variable(trial.bank), ENV_DELETE},
        {bank_release_variable(trial.bank), ENV_DELETE},
        {TRIAL_COUNT, ENV_DELETE},
        {TRIAL_FALLBACK_ARGS, ENV_DELETE},
        {TRIAL_FALLBACK_CMD, ENV_DELETE},
        {TRIAL_ALTBOOTCMD, ENV_DELETE},
        {TRIAL_RELEASE, ENV_DELETE},
    };
    return env_store_apply(defs);
}

int boot_trial_go_back(const BootTrial& trial, const PartitionTable* table)
{
    const ResultText result = result_text("failed", trial);
    // As the boot loader's fallback does it, the release's record kept for the acknowledgement.
    const EnvDefinition defs[]{
        {"bootargs", table->bootargs},
        {"bootcmd", table->bootcmd},
        {TRIAL_AVAILABLE, ENV_DELETE},
        {TRIAL_COUNT, "0"},
        {TRIAL_RESULT, result.text},
    };
    return env_store_apply(defs);
}
