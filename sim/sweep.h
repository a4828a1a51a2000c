// Power cut at every flash mutation of one install on a simulated camera: what the boot loader
// would start after each cut, as a table and as a picture. And the same for what follows an
// install: the trial of the release it started.
#pragma once

#include "sim/sim.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// A camera kept in memory, to start many runs from. restore() makes a camera folder equal to
// it again, putting back only what a run changed, chunk by chunk, and leaving alone the flash
// that no erase or program reached: that keeps thousands of runs affordable.
class CameraTemplate {
public:
    bool load(const std::string& root);
    // written: files written behind the simulator's back (its counters do not know them), put
    // back whatever the counters say. changed, when given, learns every path (relative to the
    // root) that differed, was added or was gone; folders end in '/'.
    bool restore(const std::string& cam, const std::set<std::string>& written = {},
                 std::vector<std::string>* changed = nullptr) const;
    const std::string* file(const std::string& rel) const;  // by path relative to the root
    void set_file(const std::string& rel, std::string content) { files[rel] = std::move(content); }

private:
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;  // parents first

    bool walk(const std::string& root, const std::string& rel);
    bool find_extra(const std::string& cam, const std::string& rel, std::vector<std::string>& extra) const;
};

enum class CutOutcome { old_bank, new_bank, mixed_banks, uboot_half, broken };

struct PowerCutSweep {
    std::string image;  // as the report names it
    // sim/faults lines put into every run, the one without a cut too: a degraded camera (a worn
    // environment copy, say). The run without a cut may then fail; every cut must still leave a
    // whole bank.
    std::string faults;
    BootEnvLayout env;  // where the boot loader finds its environment
    int status = -1;  // exit status of the run without a cut
    long mutations = 0;  // flash mutations of the install without a cut: the cut points
    long runs = 0;       // installs run, the one without a cut included
    std::vector<CutOutcome> outcome;        // by cut point - 1
    std::vector<int> device;                // the mtd device each mutation changed, by cut point - 1
    std::vector<std::string> device_names;  // by mtd number
    std::vector<std::string> broken;        // what the boot loader would do, for each broken cut
    // Called once the run without a cut counted the cut points (done 0), then after each run
    // that settled cut points: done of mutations.
    std::function<void(long done, long mutations)> progress;

    long count(CutOutcome o) const;
};

// Runs `update -u` on the camera at root, whose sim/faults names the power cut, and gives its
// exit status.
using InstallRun = std::function<int(const std::string& root)>;

// camera: a camera ready for the install, its image in place; it stays as it is. scratch: an
// empty folder for the camera of each run. stride 1 cuts at every mutation; a larger stride
// samples the cuts inside one environment save: when the cut `stride` further on has mutated
// that same environment device only and ends alike, the cuts between are taken to end alike.
// Returns 0, or -1 with a message on stderr.
int powercut_sweep(const std::string& camera, const std::string& scratch, const InstallRun& run, long stride,
                   PowerCutSweep& sweep);

// The table of outcomes with the cut points of each, and the order in which the install
// mutated the partitions.
void powercut_print_table(const PowerCutSweep& sweep, FILE* out);

// The sweep as an SVG picture: the mutations along the time axis coloured by outcome, the
// partitions they changed marked below. Returns 0, or -1 with a message on stderr.
int powercut_write_svg(const PowerCutSweep& sweep, const std::string& path);

// ---- the trial that an install starts

enum class TrialEnd { confirmed, fell_back, broken };

struct TrialSweep {
    // The release started now never confirms: while its bank runs, nobody runs update --confirm
    // (its qvserver never stays up), so only the boot loader's fallback ends the trial.
    bool never_confirms = false;
    BootEnvLayout env;  // where the boot loader finds its environment
    long bootlimit = 0;  // as the camera's environment holds it
    long mutations = 0;  // flash mutations of the sequence without a cut: the cut points
    long runs = 0;       // sequences run, the one without a cut included
    std::vector<std::string> steps;    // the sequence without a cut: "boot 1", "update --confirm", ...
    std::vector<long> step_mutations;  // by step
    std::vector<TrialEnd> outcome;     // by cut point - 1
    std::vector<int> step;             // the step each cut point falls in, by cut point - 1
    std::vector<int> device;           // the mtd device each mutation changed, by cut point - 1
    std::vector<std::string> device_names;  // by mtd number
    long most_boots = 0;               // boots after a cut until the trial had ended, at most
    std::vector<std::string> broken;   // what went wrong, for each broken cut
    // Optional: called with the camera of each sequence that settled (confirmed or fallen back)
    // as it ended; a text that is not empty says what is wrong with it, and the cut is broken.
    std::function<std::string(const std::string& root, TrialEnd end)> check;

    long count(TrialEnd e) const;
};

// Runs `update --confirm` on the camera at root, whose sim/faults names the power cut or is
// empty, and gives its exit status.
using ConfirmRun = std::function<int(const std::string& root)>;

// before: the camera before the install (its bank is the old one); camera: the same just after a
// complete `update -u`, a release on trial; both stay as they are. scratch: an empty folder.
// Runs what the camera does next until the trial has ended and the camera boots a settled bank:
// a boot (the boot loader counts and saves), then, after a boot of the release on trial,
// update --confirm (unless it never confirms), after a boot that fell back, update --confirm
// (the fallback acknowledged), until a boot finds no trial and nothing to acknowledge. Then again
// with a power cut at each flash mutation of that sequence in turn, each on a fresh copy of the
// camera, the steps before the cut replayed, the sequence resumed after it with a boot. Each
// resumed sequence is judged: every boot starts one whole bank, the old or the new; within
// bootlimit + 1 boots after the cut the trial has ended, the new bank confirmed or the old one
// fallen back to; a release that fell back is never started again; one that never confirms ends
// fallen back. stride: as powercut_sweep's. 0, or -1 with a message on stderr.
int trial_sweep(const std::string& before, const std::string& camera, const std::string& scratch,
                const ConfirmRun& confirm, long stride, TrialSweep& sweep);

// The table of outcomes with the cut points of each, and the steps and partitions in the order
// the sequence mutated them.
void trial_print_table(const TrialSweep& sweep, FILE* out);
