// What the units of the front end share: the flags the options set and what a command line
// asks of its run.
#pragma once

#include "update/front/front.h"

#include <cstdint>

// Process-wide, set while the options are parsed and never reset.
struct RunFlags {
    bool update;    // -u
    bool analysis;  // -a
    bool listing;   // -l
    // --status was given: standard output holds its JSON alone, an error included.
    bool status;
    int32_t option_code;  // --confirm's or --check's result, the run's when no image work follows
    char image_path[IMAGE_PATH_SIZE];
};
extern RunFlags run_flags;

// What the options of a command line ask of the run, known before any of them acts.
struct RunNeeds {
    bool environment;  // an option reads or writes the environment
    bool writes;       // an option may write the environment or flash: the run takes the lock
    bool image_work;   // -u or -a: the progress file follows the run
    bool install;      // -u: the other bank's partitions are written
    bool probes;       // the gate or --check reads the identification hardware
    bool switches;     // -S: the board check first
};
RunNeeds scan_options(int argc, char** argv);
