// The ResultLog and the messages of the run's codes.
#include "update/front/front.h"

#include "common/files.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/result_codes.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by the negated code: 0 gives "update success!", -1 "update faild!", -13 "ddr dismatch!".
// Moving an entry changes the message every later code prints.
constexpr std::array<const char*, 14> result_messages{
    "update success!",
    "update faild!",
    "verify update firmware faild!",
    "analysis update firmware faild!",
    "update ptb partition faild!",
    "update bld partition faild!",
    "update hal partition faild!",
    "update dsp partition faild!",
    "update kernel partition faild!",
    "update filesys partition faild!",
    "update cmdline faild!",
    "kernel 1 version mismatch!",
    "kernel 2 version mismatch!",
    "ddr dismatch!",
};

// Codes of their own, away from the table above: signed images' refusals, the trial.
struct CodeMessage {
    int32_t code;
    const char* text;
};
// Searched only after the table above misses, so a code from 0 to -13 placed here would never be
// reached.
constexpr std::array<CodeMessage, 10> code_messages{{
    {UPFW_NOT_SIGNED, "image not signed, a key is installed!"},
    {UPFW_UNKNOWN_KEY, "image signed by an unknown key!"},
    {UPFW_BAD_SIGNATURE, "image signature not valid!"},
    {UPFW_HASH_MISMATCH, "component hash mismatch!"},
    {UPFW_HASH_FAILED, "kernel hash failed!"},
    {UPFW_ROLLBACK, "image security counter below the camera's!"},
    {UPFW_KEY_UNREADABLE, "key folder or key file unusable!"},
    {UPFW_TRIAL_PENDING, "release on trial, confirm or fall back first!"},
    {UPFW_TRIAL_NOT_RUNNING, "release on trial not running!"},
    {UPFW_BOARD_REFUSED, "camera does not meet its board description!"},
}};

}  // namespace

void upfw_result_message(int32_t code, char* out, size_t size)
{
    // With 14 entries, codes 0 down to -13 pass; -14, any positive code and INT_MIN fail the
    // second test before anything is negated.
    if (code <= 0 && code > -static_cast<int32_t>(result_messages.size())) {
        snprintf(out, size, "%s\n", result_messages[static_cast<size_t>(-code)]);
        return;
    }
    for (const CodeMessage& m : code_messages) {
        if (m.code == code) {
            snprintf(out, size, "%s\n", m.text);
            return;
        }
    }
    // A code neither list knows prints its bits in hex, e.g. -20 as ErrCode(0xffffffec).
    snprintf(out, size, "ErrCode(0x%08x) \n", static_cast<uint32_t>(code));
}

// Writes two zero-padded blocks of RESULT_BLOCK_SIZE: the code as decimal text, then the message.
// It returns the second block's size, or -1 after perror. The message reaches stderr exactly once
// on every path.
int upfw_write_result(int32_t code, const char* message)
{
    // Anybody who can write under /mnt/nand could plant a link here for us to write through.
    UniqueFd log(open_own_file(RESULT_LOG_PATH, 0666));
    if (log.get() < 0) {
        perror("open /mnt/nand/upfw.log");
        fprintf(stderr, "%s", message);  // the result must reach somebody
        return -1;
    }
    char block[RESULT_BLOCK_SIZE] = {};
    snprintf(block, sizeof block, "%d\n", code);
    errno = 0;  // a short write sets no error of its own
    if (pf_write(log.get(), block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
        perror("write /mnt/nand/upfw.log");
        fprintf(stderr, "%s", message);
        return -1;
    }
    fprintf(stderr, "%s", message);
    // Cleared so no digits of the code remain after a shorter message.
    memset(block, 0, sizeof block);
    snprintf(block, sizeof block, "%s", message);
    errno = 0;
    ssize_t written = pf_write(log.get(), block, sizeof block);
    if (written != static_cast<ssize_t>(sizeof block)) {
        perror("write upfw.log");
        return -1;
    }
    return static_cast<int>(written);
}
