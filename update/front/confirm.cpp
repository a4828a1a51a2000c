// update --confirm, and the install's refusal while a release is on trial.
#include "update/front/front.h"

#include "update/env/boot_trial.h"
#include "update/result_codes.h"
#include "update/upgrade/upgrade.h"

#include <cstdio>

namespace {

int32_t saved_or_failed(int saved)
{
    if (saved >= 0)
        return UPFW_SUCCESS;  // ENV_SAVED_IN_USE has said which copy missed it
    fprintf(stderr, "Error: the environment could not be saved, nothing confirmed\n");
    return UPFW_NO_BOOT_ENVIRONMENT;
}

// The counter of the release on trial: only one recorded for that very release, whose bank's
// records are sized and name its version.
bool trial_counter(const BootTrial& trial, uint32_t* counter)
{
    PartitionTable table;
    if (flprog_get_part_table(&table) != 0)
        return false;
    const PartitionRecord& kernel = table.records[2 + trial.bank];
    const PartitionRecord& rootfs = table.records[4 + trial.bank];
    return kernel.size != 0 && rootfs.size != 0 && kernel.ver == trial.version &&
           bank_release_counter(trial.bank, trial.version, counter) == 0;
}

}  // namespace

int32_t upfw_confirm()
{
    BootTrial trial;
    if (boot_trial_read(&trial) != 0) {
        fprintf(stderr, "Error: no boot environment, nothing confirmed\n");
        return UPFW_NO_BOOT_ENVIRONMENT;
    }
    if (trial.state == TrialState::none) {
        printf("No release on trial, nothing to confirm\n");
        return UPFW_SUCCESS;
    }
    const VersionText version = version_text(trial.version);
    const int running = get_current_bank();
    if (trial.state == TrialState::pending) {
        // Confirming before the release ever started would make its failure permanent.
        if (trial.bank == 0 || running != trial.bank) {
            fprintf(stderr, "Error: release %s of bank %d is on trial but does not run: nothing confirmed\n",
                    version.text, trial.bank);
            return UPFW_TRIAL_NOT_RUNNING;
        }
        uint32_t camera = 0, bank = 0;
        // A camera counter that is no number stays as it is: no image passes it until mended.
        if (security_counter_get(&camera) != 0)
            camera = UINT32_MAX;
        if (!trial_counter(trial, &bank)) {
            printf("The security counter recorded for bank %d is not release %s's: the camera's stays\n", trial.bank,
                   version.text);
            bank = 0;
        }
        const int32_t code = saved_or_failed(boot_trial_confirm(trial, camera, bank));
        if (code == UPFW_SUCCESS)
            printf("Release %s in bank %d confirmed\n", version.text, trial.bank);
        return code;
    }
    // Fallen back: the failed release must not be started again by -S.
    if (trial.bank == 0 || running == trial.bank) {
        fprintf(stderr, "Error: release %s of bank %d fell back but bank %d runs: nothing changed\n", version.text,
                trial.bank, running);
        return UPFW_TRIAL_NOT_RUNNING;
    }
    const int32_t code = saved_or_failed(boot_trial_settle_fallback(trial));
    if (code == UPFW_SUCCESS)
        printf("Release %s in bank %d did not start, bank %d runs: bank %d marked not installed\n", version.text,
               trial.bank, 3 - trial.bank, trial.bank);
    return code;
}

int32_t upfw_trial_check()
{
    BootTrial trial;
    if (boot_trial_read(&trial) != 0 || trial.state != TrialState::pending)
        return UPFW_SUCCESS;
    fprintf(stderr, "Error: release %s of bank %d is on trial: confirm it (update --confirm) or go back (update -S %d) first\n",
            version_text(trial.version).text, trial.bank, 3 - trial.bank);
    return UPFW_TRIAL_PENDING;
}
