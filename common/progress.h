// Where a long run of update is, for a reader outside the program (a camera's web page): when
// the environment variable UPDATE_PROGRESS names a file, that file holds one line
//
//     PERCENT STAGE[ PARTITION]          while the run works, e.g. "42 write fs2"
//     100 done 0 | PERCENT failed CODE   at its end (CODE the run's result, signed decimal)
//
// PERCENT is the work done so far over the run's whole work, in bytes: every byte that the
// image check reads, and for each partition job the component's bytes once for the erase, once
// for the write and once for the read-back. It stays below 100 until the run is done and never
// goes down. The file is rewritten only when the percentage or the stage changes, each time
// whole: written beside it as PATH.tmp (our own file, never through a link), then renamed over
// PATH, so a reader sees the old line or the new one, never part of one. Without the variable
// nothing is written and every hook below is one test of a flag.
#pragma once

#include <cstdint>

enum ProgressStage : uint8_t {
    PROGRESS_CHECK,
    PROGRESS_GATE,
    PROGRESS_ERASE,
    PROGRESS_WRITE,
    PROGRESS_VERIFY,
    PROGRESS_SWITCH,
    PROGRESS_DONE,
    PROGRESS_FAILED,
    PROGRESS_START,  // the run holds the lock and reads its options
};

extern bool progress_active;

// Takes the file from UPDATE_PROGRESS; with the variable unset (or empty) nothing is reported.
void progress_start();

// The work of the run grows by bytes, and by bytes for each of a flash job's three passes.
void progress_plan(uint64_t bytes, uint64_t flash_bytes);
// A flash job planned with flash_bytes that the run will not do after all.
void progress_unplan_flash(uint64_t flash_bytes);
// While held, the work done and planned is not counted: what runs then is reported by its
// stages alone, at the percentage reached (an analysis before an install, whose whole work is
// not known yet).
void progress_hold(bool hold);

void progress_stage_report(ProgressStage stage, const char* partition);
void progress_done_report(uint64_t bytes);

inline void progress_stage(ProgressStage stage, const char* partition = nullptr)
{
    if (progress_active)
        progress_stage_report(stage, partition);
}

inline void progress_done(uint64_t bytes)
{
    if (progress_active)
        progress_done_report(bytes);
}

// The run's end: "100 done 0" for code 0, "PERCENT failed CODE" for any other.
void progress_end(int32_t code);
