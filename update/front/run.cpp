// The fixed order of one run: the lock, the devices, the options, then the image work.
#include "update/front/options.h"

#include "boards/board.h"
#include "common/proc_mtd.h"
#include "common/progress.h"
#include "common/shell.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/image/image.h"
#include "update/image/manifest.h"
#include "update/result_codes.h"
#include "update/upgrade/upgrade.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

char denied_device[32];

// One line naming a device that refuses this run by permission; false for any other outcome,
// which the run's own work reports as it always has.
bool permission_refused(const char* dev, int flags)
{
    UniqueFd fd(pf_open(dev, flags | O_CLOEXEC));
    if (fd.ok() || (errno != EACCES && errno != EPERM))
        return false;
    fprintf(stderr, "Error: no permission to use %s (%s)\n", dev, strerror(errno));
    snprintf(denied_device, sizeof denied_device, "%s", dev);
    return true;
}

bool partition_refused(const char* name, int flags)
{
    char dev[32];
    return mtd_find(name, dev, sizeof dev) == MtdLookup::found && permission_refused(dev, flags);
}

// The devices the run will open, tried first: a device closed to this user would otherwise
// read as a damaged environment, missing hardware or an image for another platform.
// 0, or UPFW_NO_PERMISSION after its line.
int32_t devices_permitted(const RunNeeds& needs)
{
    const int env_flags = needs.writes ? O_RDWR : O_RDONLY;
    for (const BoardEnvCopy& copy : board_description.env)
        if (partition_refused(copy.partition, env_flags))
            return UPFW_NO_PERMISSION;
    // Only the other bank's: a partition the install may leave alone could be read-only.
    const int bank = get_current_bank();
    if (needs.install && (bank == 1 || bank == 2)) {
        const char* other[2][2] = {{"ker2", "fs2"}, {"ker1", "fs1"}};
        for (const char* name : other[bank - 1])
            if (partition_refused(name, O_RDWR))
                return UPFW_NO_PERMISSION;
    }
    if (needs.probes) {
        char bus[32];
        snprintf(bus, sizeof bus, "/dev/i2c-%d", board_description.eeprom_bus);
        if (permission_refused(bus, O_RDWR))
            return UPFW_NO_PERMISSION;
        if (board_description.phy_probe && permission_refused("/dev/mem", O_RDWR | O_SYNC))
            return UPFW_NO_PERMISSION;
    }
    return 0;
}

// Takes the lock of the runs that may write: flock on the first environment device that opens.
// Only a process that may open that device can hold it, and nothing planted in a shared folder
// (a FIFO, a link, a file of another user) stands in the way. Without an environment device
// that opens there is nothing to guard: the run says so itself. 0, or the run's code after one
// line.
int32_t take_lock(UniqueFd* lock)
{
    for (const BoardEnvCopy& copy : board_description.env) {
        char dev[32];
        if (mtd_find(copy.partition, dev, sizeof dev) != MtdLookup::found)
            continue;
        *lock = UniqueFd(pf_lock_file(dev));
        if (lock->ok())
            return 0;
        if (errno == EWOULDBLOCK) {
            fprintf(stderr, "Error: another run of update is writing (it holds %s), try again when it ends\n", dev);
            return UPFW_BUSY;
        }
        if (errno == EACCES || errno == EPERM) {
            fprintf(stderr, "Error: no permission to use %s (%s)\n", dev, strerror(errno));
            return UPFW_NO_PERMISSION;
        }
    }
    return 0;
}

}  // namespace

int upfw_main(int argc, char** argv)
{
    const RunNeeds needs = scan_options(argc, argv);
    // Two runs that write at once would interleave their saves of the environment and their
    // writes of a bank. A refused run touches nothing, not even the progress file.
    UniqueFd lock;
    if (needs.writes) {
        if (const int32_t code = take_lock(&lock); code != 0)
            return code;
    }
    // A page that started the run learns at once that it runs, and how it ended, whatever ends it.
    if (needs.image_work) {
        progress_start();
        progress_stage(PROGRESS_START);
    }
    if (needs.environment) {
        if (const int32_t code = devices_permitted(needs); code != 0) {
            progress_end(code);
            if (run_flags.status) {
                char text[64];
                snprintf(text, sizeof text, "no permission to use %s", denied_device);
                upfw_status_error(text);
            }
            return code;
        }
        env_store_open();  // the operations that need the environment report its failures
    }
    if (const int32_t code = needs.switches ? upfw_board_refusal() : 0; code != 0) {
        progress_end(code);
        return code;
    }
    if (upfw_parse_args(argc, argv) != 0) {
        progress_end(UPFW_FAILED);
        return -1;
    }

    // The gate, the listing, the analysis and the update run all read the file that the first
    // of them opened.
    ImagePin pin;
    char message[RESULT_BLOCK_SIZE] = {};
    if (run_flags.analysis || run_flags.update) {
        progress_stage(PROGRESS_GATE);
        // An install would overwrite the bank that a release on trial falls back to.
        int code = run_flags.update ? upfw_trial_check() : 0;
        // Before the gate, which may store the device's identity: an image that this camera's
        // keys do not accept makes no write at all.
        uint32_t counter = 0;
        const int counter_read = security_counter_get(&counter);
        if (code == 0)
            code = image_signature_check(run_flags.image_path, counter_read == 0 ? &counter : nullptr,
                                         counter_read == SECURITY_COUNTER_UNKNOWN
                                             ? "the environment was not read from flash, so the camera's security counter is unknown"
                                             : "security_counter in the environment is not a number");
        // A signed install's CRCs too: a damaged component then costs no write at all, not
        // even the gate's store of the device's identity.
        if (code == 0 && run_flags.update && image_signed_digest(0))
            code = upfw_verify_image(run_flags.image_path);
        // A camera laid out otherwise than the install needs: refused before the gate's first write.
        if (code == 0 && run_flags.update)
            code = upfw_board_refusal();
        if (code == 0 && run_flags.update)
            code = upfw_layout_check(run_flags.image_path);
        if (code != 0)
            upfw_result_message(code, message, sizeof message);
        else
            code = upfw_check_compat(run_flags.image_path, message);
        if (code != 0) {
            upfw_write_result(code, message);
            progress_end(code);
            return code;
        }
    }
    if (run_flags.listing) {
        printf("List upfw %s infomation.\n", run_flags.image_path);
        int code = image_list_info(run_flags.image_path);
        if (code != 0) {
            fprintf(stderr, "List upfw %s infomation failed!\n", run_flags.image_path);
            progress_end(code);
            return code;
        }
    }
    if (run_flags.analysis) {
        printf("Analysis image %s \n", run_flags.image_path);
        progress_hold(run_flags.update);  // the install's work is weighed once its check starts
        int code = image_analysis(run_flags.image_path);
        progress_hold(false);
        if (code != 0) {
            snprintf(message, sizeof message, "Analysis %s faild!\n", run_flags.image_path);
            upfw_write_result(code, message);
            progress_end(code);
            return code;
        }
    }
    if (!run_flags.update) {
        env_store_release();
        progress_end(0);
        return run_flags.option_code;
    }

    printf("Begin update %s \n", run_flags.image_path);
    if (pf_access(RESULT_LOG_PATH, F_OK) == 0) {
        fprintf(stderr, "Has update, update again!");
        shell_run("rm -f /mnt/nand/upfw.log");
    }
    int code = UPFW_run_update(run_flags.image_path);
    upfw_result_message(code, message, sizeof message);
    upfw_write_result(code, message);
    progress_end(code);  // after the ResultLog, which a reader of "done" may look at next
    return code;
}
