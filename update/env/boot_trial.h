// The trial a release runs after a switch of banks (docs/boot-trial.md): the boot loader counts
// its boots in the environment and, past the limit, runs the fallback that the switch stored.
#pragma once

#include "update/env/env.h"

#include <cstdint>

// The boot loader's own names: it counts while the first is non-zero and runs the fallback
// once the count exceeds the limit.
constexpr const char* TRIAL_AVAILABLE = "upgrade_available";
constexpr const char* TRIAL_COUNT = "bootcount";
constexpr const char* TRIAL_LIMIT = "bootlimit";
constexpr const char* TRIAL_ALTBOOTCMD = "altbootcmd";
// Ours: the texts to go back to, the release on trial ("BANK:VERSION") and how the last trial
// ended ("confirmed BANK:VERSION" or "failed BANK:VERSION").
constexpr const char* TRIAL_FALLBACK_ARGS = "fallback_bootargs";
constexpr const char* TRIAL_FALLBACK_CMD = "fallback_bootcmd";
constexpr const char* TRIAL_RELEASE = "trial_release";
constexpr const char* TRIAL_RESULT = "trial_result";

enum class TrialState : uint8_t { none, pending, fallen_back };
enum class TrialOutcome : uint8_t { none, confirmed, failed };

struct BootTrial {
    TrialState state;
    int bank;          // the release on trial: its bank, 0 when its text is damaged
    uint32_t version;  // and the version of its kernel record
    uint32_t attempts;
    uint32_t limit;
    TrialOutcome last;  // how the last trial ended
    int last_bank;
    uint32_t last_version;
};

// A version as the camera shows it: "1.7.0.80".
struct VersionText {
    char text[16];
};
VersionText version_text(uint32_t version);

constexpr size_t RELEASE_TEXT_SIZE = 24;
void release_format(int bank, uint32_t version, char (&out)[RELEASE_TEXT_SIZE]);

// 0, or -1 when no environment is in use.
int boot_trial_read(BootTrial* trial);
// The security counter recorded for a bank's release (none: 0). 0, or -1 when it is no number.
int bank_security_counter(int bank, uint32_t* counter);
// The counter recorded for the release `version` in `bank`: 0 when the bank's counter record
// names that very release and holds a number, else -1 (another release's, or none).
int bank_release_counter(int bank, uint32_t version, uint32_t* counter);

// The saves below each write the environment once, all or nothing: what that save reached, or
// ENV_NOT_DEFINED (nothing changed).

// The switch to `bank`: the table's boot texts, and a trial of the release there that falls back
// to the boot texts stored now. `counter`: the release's security counter to record with it,
// or nullptr to keep the bank's record.
int boot_trial_start(const PartitionTable* table, int bank, uint32_t version, const uint32_t* counter);
// Ends a pending trial as confirmed, raising the camera's counter to the bank's when it is higher.
int boot_trial_confirm(const BootTrial& trial, uint32_t camera_counter, uint32_t bank_counter);
// A bank about to be written with the release `version` of security counter `counter`: its
// kernel and root filesystem records get size 0, so that no switch starts it until both are
// stored again, and its counter record becomes that release's.
int bank_mark_not_installed(int bank, uint32_t version, uint32_t counter);
// After a fallback: the failed bank is marked not installed, its counter record and the trial's
// texts go.
int boot_trial_settle_fallback(const BootTrial& trial);
// A manual fallback, as the boot loader's: the table's texts, the trial ended as failed.
int boot_trial_go_back(const BootTrial& trial, const PartitionTable* table);
