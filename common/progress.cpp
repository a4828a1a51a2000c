#include "common/progress.h"

#include "common/files.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

bool progress_active;

namespace {

constexpr const char* stage_names[] = {"check", "gate", "erase", "write", "verify", "switch", "done", "failed", "start"};
constexpr size_t PATH_SIZE = 256;

char path[PATH_SIZE];
char tmp_path[PATH_SIZE + 4];
uint64_t total;
uint64_t done;
bool held;
// The line in the file now, so that it is rewritten only when it would say something new.
int shown_percent;
ProgressStage shown_stage;
char shown_partition[32];

// Erase, write and read-back each pass over a flash job's bytes once.
constexpr uint64_t FLASH_PASSES = 3;

int percent()
{
    if (total == 0)
        return 0;
    uint64_t p = done * 100 / total;
    return p > 99 ? 99 : static_cast<int>(p);  // 100 means done, and only that
}

// Replaces the file with one line. A reader must never find half a line, so it is never written
// in place. The report serves an onlooker: when it cannot be written the run goes on unaffected.
void put_line(const char* line, size_t length)
{
    UniqueFd fd(open_own_file(tmp_path, 0666));
    if (!fd.ok())
        return;
    bool ok = pf_write(fd.get(), line, length) == static_cast<ssize_t>(length);
    if (fd.close() == 0 && ok && pf_rename(tmp_path, path) == 0)
        return;
    pf_unlink(tmp_path);
}

void report(ProgressStage stage, const char* partition, int pct, int32_t code)
{
    // Partition names come from the fixed table of partitions, never from the environment.
    char part[sizeof shown_partition];
    snprintf(part, sizeof part, "%s", partition ? partition : "");
    if (pct == shown_percent && stage == shown_stage && strcmp(part, shown_partition) == 0)
        return;
    shown_percent = pct;
    shown_stage = stage;
    memcpy(shown_partition, part, sizeof part);
    char line[64];
    int n;
    if (stage == PROGRESS_DONE || stage == PROGRESS_FAILED)
        n = snprintf(line, sizeof line, "%d %s %d\n", pct, stage_names[stage], code);
    else if (shown_partition[0] != '\0')
        n = snprintf(line, sizeof line, "%d %s %s\n", pct, stage_names[stage], shown_partition);
    else
        n = snprintf(line, sizeof line, "%d %s\n", pct, stage_names[stage]);
    put_line(line, static_cast<size_t>(n));
}

}  // namespace

void progress_start()
{
    progress_active = false;
    const char* p = pf_getenv("UPDATE_PROGRESS");
    if (!p || !*p || strlen(p) >= sizeof path)
        return;
    snprintf(path, sizeof path, "%s", p);
    snprintf(tmp_path, sizeof tmp_path, "%s.tmp", p);
    total = done = 0;
    held = false;
    shown_percent = -1;
    progress_active = true;
}

void progress_plan(uint64_t bytes, uint64_t flash_bytes)
{
    if (progress_active && !held)
        total += bytes + FLASH_PASSES * flash_bytes;
}

void progress_unplan_flash(uint64_t flash_bytes)
{
    if (!progress_active || held)
        return;
    total -= FLASH_PASSES * flash_bytes;
    report(shown_stage, shown_partition, percent(), 0);
}

void progress_hold(bool hold) { held = hold; }

void progress_stage_report(ProgressStage stage, const char* partition)
{
    report(stage, partition, percent(), 0);
}

void progress_done_report(uint64_t bytes)
{
    if (held)
        return;
    done += bytes;
    int pct = percent();
    if (pct != shown_percent)
        report(shown_stage, shown_partition, pct, 0);
}

void progress_end(int32_t code)
{
    if (!progress_active)
        return;
    if (code == 0)
        report(PROGRESS_DONE, nullptr, 100, 0);
    else
        report(PROGRESS_FAILED, nullptr, percent(), code);
    progress_active = false;
}
