// The power-cut sweep of one install: a fresh copy of the camera for every cut point, the boot
// loader's choice after each cut, and the report of it.
#include "sim/sweep.h"

#include "sim/internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim;

// The number of cut points that ended in o.
long PowerCutSweep::count(CutOutcome o) const { return std::count(outcome.begin(), outcome.end(), o); }

namespace {

// Returns -1 so that a caller can report and fail in one statement.
int complain(const std::string& what)
{
    fprintf(stderr, "camsim: %s\n", what.c_str());
    return -1;
}

enum class Walk { next, descend, failed };

// Calls visit with the path (relative to root) and lstat of everything below root/rel,
// parents before their children, going into a folder when visit says so.
bool walk_tree(const std::string& root, const std::string& rel,
               const std::function<Walk(const std::string&, const struct stat&)>& visit)
{
    // Entries come in readdir order. lstat does not follow symlinks, so the walk never leaves the
    // tree. A failed visit marks the result false, but the walk goes on through the remaining
    // entries.
    DIR* d = ::opendir((root + "/" + rel).c_str());
    if (!d)
        return false;
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string sub = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (::lstat((root + "/" + sub).c_str(), &st) != 0)
            continue;  // gone meanwhile
        Walk w = visit(sub, st);
        if (w == Walk::failed)
            ok = false;
        else if (w == Walk::descend)
            ok = walk_tree(root, sub, visit) && ok;
    }
    ::closedir(d);
    return ok;
}

// Makes the file at path hold content, writing only the chunks that differ; *differed learns
// whether any did (or the file was missing).
bool restore_file(const std::string& path, const std::string& content, bool* differed)
{
    *differed = false;
    // A missing file is created and counts as differing. The file is compared in 64 KiB chunks,
    // and only the chunks that differ, or that read short, are written back. For example, a 200
    // KiB image with one byte changed at 100 KiB gets only its second chunk rewritten.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        *differed = true;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // The size is fixed first, so the chunk loop covers exactly content.size() bytes and nothing
    // stale stays beyond them.
    if (ok && static_cast<uint64_t>(st.st_size) != content.size()) {
        *differed = true;
        ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    }
    static char chunk[1 << 16];
    for (size_t at = 0; ok && at < content.size(); at += sizeof chunk) {
        size_t len = std::min(sizeof chunk, content.size() - at);
        ssize_t n = ::pread(fd, chunk, len, static_cast<off_t>(at));
        if (n != static_cast<ssize_t>(len) || memcmp(chunk, content.data() + at, len) != 0) {
            *differed = true;
            ok = write_all(fd, content.data() + at, len, static_cast<off_t>(at));
        }
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

// Reads every regular file into memory and lists the folders, parents before their children, which
// is the order restore needs to recreate them. Other kinds of entry are left out.
bool CameraTemplate::load(const std::string& root)
{
    files.clear();
    dirs.clear();
    return walk(root, "");
}

// Gives nullptr for a path that is not a regular file of the template.
const std::string* CameraTemplate::file(const std::string& rel) const
{
    auto it = files.find(rel);
    return it == files.end() ? nullptr : &it->second;
}

bool CameraTemplate::walk(const std::string& root, const std::string& rel)
{
    return walk_tree(root, rel, [&](const std::string& sub, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            dirs.push_back(sub);
            return Walk::descend;
        }
        if (S_ISREG(st.st_mode) && !read_text(root + "/" + sub, files[sub]))
            return Walk::failed;
        return Walk::next;
    });
}

// What a run added, children after their folder.
bool CameraTemplate::find_extra(const std::string& cam, const std::string& rel, std::vector<std::string>& extra) const
{
    // Lists an unknown folder with a trailing "/" and still descends into it, so its contents
    // follow it in the list. A file or other entry that is not a template file is listed as well,
    // and so is a folder standing where the template has a file.
    return walk_tree(cam, rel, [&](const std::string& sub, const struct stat& st) {
        bool dir = S_ISDIR(st.st_mode);
        if (dir && std::find(dirs.begin(), dirs.end(), sub) != dirs.end())
            return Walk::descend;
        if (!(S_ISREG(st.st_mode) && files.count(sub)))
            extra.push_back(dir ? sub + "/" : sub);
        return dir ? Walk::descend : Walk::next;
    });
}

// An mtd image that is not in `written`, and whose erase and program counts still match the
// template's, is taken as unchanged and skipped. This avoids rereading large images on every run.
// All other template files are compared and rewritten, including sim/counters itself, so the
// counts go back to the template's too.
bool CameraTemplate::restore(const std::string& cam, const std::set<std::string>& written,
                             std::vector<std::string>* changed) const
{
    // Flash that no erase or program reached since the template is as it was. A camera that
    // never ran a program has no counters yet: nothing was counted.
    Counters now[max_mtd], then[max_mtd] = {};
    // With no counters in the template, `then` stays zero. The copy never exceeds the array,
    // whatever the file's size.
    if (const std::string* c = file("sim/counters"))
        memcpy(then, c->data(), std::min(sizeof then, c->size()));
    // The camera's counters must be read here, before the loop below restores sim/counters and
    // erases the evidence of what the last run changed. When they cannot be read, every file is
    // compared.
    bool counted = read_counters(cam, now);

    std::vector<std::string> extra;
    // Creating cam first lets a fresh scratch folder be filled as well as a used one.
    if ((::mkdir(cam.c_str(), 0755) != 0 && errno != EEXIST) || !find_extra(cam, "", extra))
        return false;
    // Entries are removed in reverse order, so a folder's children go before the folder itself.
    // unlink fails on a folder, and rmdir then takes it.
    for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
        const std::string path = cam + "/" + *it;
        if (::unlink(path.c_str()) != 0 && ::rmdir(path.c_str()) != 0)
            return false;
    }
    if (changed)
        changed->insert(changed->end(), extra.begin(), extra.end());
    for (const std::string& dir : dirs)
        if (::mkdir((cam + "/" + dir).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    for (const auto& [rel, content] : files) {
        int mtd = -1;
        if (counted && !written.count(rel) && sscanf(rel.c_str(), "dev/mtd%d", &mtd) == 1 && mtd >= 0 &&
            mtd < max_mtd && now[mtd].erased == then[mtd].erased && now[mtd].programmed == then[mtd].programmed)
            continue;
        bool differed = false;
        if (!restore_file(cam + "/" + rel, content, &differed))
            return false;
        if (differed && changed)
            changed->push_back(rel);
    }
    return true;
}

namespace {

// Blocks erased and pages programmed, by mtd number.
std::vector<uint64_t> mutations(const std::string& root)
{
    Counters all[max_mtd];
    read_counters(root, all);
    std::vector<uint64_t> m(max_mtd);
    for (int i = 0; i < max_mtd; ++i)
        m[static_cast<size_t>(i)] = all[i].erased + all[i].programmed;
    return m;
}

// Compares two results of mutations() entry by entry, giving the mtd numbers whose counts moved.
std::set<int> changed(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b)
{
    std::set<int> devs;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            devs.insert(static_cast<int>(i));
    return devs;
}

struct Cut {
    // Starts as broken, so every early return in cut_at reports a broken cut unless an outcome is
    // set.
    CutOutcome outcome = CutOutcome::broken;
    std::vector<uint64_t> mutations;
    std::string detail;
};

// Cuts at 1..total in turn, each a run: cut(n) makes it. A stride > 1 samples inside one
// environment save: when the cut a jump further on (no further than reach(n), the end of n's
// group) changed that same device only and ends alike, the cuts it spans are taken to end alike;
// a jump that lands elsewhere is tried again half as long, so the end of each run of alike cuts
// is found in a few runs. take(cut, device, times) books them. first: what stands before cut 1.
template <typename C>
void cut_in_turn(long total, long stride, const std::set<int>& env_devices, const C& first,
                 const std::function<long(long)>& reach, const std::function<C(long)>& cut,
                 const std::function<bool(const C&, const C&)>& alike,
                 const std::function<void(const C&, int, long)>& take)
{
    // For example, with stride 8 and a single cut that changed only env device 3, the next try is
    // cut n+8. If it ends alike and changed only device 3, all 8 points are booked with its
    // outcome and the jump stays at 8. Otherwise the jump halves to 4, 2 and then 1, where single
    // cuts resume, and the jump goes back to stride.
    C prev = first;
    std::set<int> prev_devs;
    long jump = stride;
    for (long n = 0; n < total;) {
        bool in_env_save = prev_devs.size() == 1 && env_devices.count(*prev_devs.begin()) != 0;
        // reach bounds the jump so that it never crosses the end of the group that n+1 belongs to.
        if (jump > 1 && in_env_save && n + jump <= reach(n + 1)) {
            C far = cut(n + jump);
            if (alike(prev, far) && changed(prev.mutations, far.mutations) == prev_devs) {
                take(far, *prev_devs.begin(), jump);
                n += jump;
                prev = far;
                jump = std::min(stride, jump * 2);
            } else {
                jump /= 2;
            }
            // A failed jump does not advance n, so the same stretch is tried again with the halved
            // jump.
            continue;
        }
        C next = cut(n + 1);
        std::set<int> devs = changed(prev.mutations, next.mutations);
        // -1 means the cut changed no device. The report shows it as "?".
        take(next, devs.empty() ? -1 : *devs.begin(), 1);
        prev_devs = devs;
        prev = next;
        ++n;
        jump = stride;
    }
}

// Gives, for example, "kernel NAME size N crc32 0x..., rootfs none". A part with an empty name
// shows as "none".
std::string describe(const BootChoice& b)
{
    auto part = [](const BootChoice::Part& p) {
        char text[96];
        if (p.name.empty())
            return std::string("none");
        snprintf(text, sizeof text, "%s size %u crc32 0x%08x", p.name.c_str(), p.size, p.crc);
        return std::string(text);
    };
    return "kernel " + part(b.kernel) + ", rootfs " + part(b.rootfs);
}

// The camera's MTD devices: their names by number, and which hold the environment (the cuts
// inside one of its saves may be sampled).
std::vector<MtdDev> note_devices(const std::string& camera, std::vector<std::string>& names, std::set<int>& env_devices)
{
    std::vector<MtdDev> devices = load_flash_conf(camera);
    for (const MtdDev& d : devices) {
        if (names.size() <= static_cast<size_t>(d.number))
            names.resize(static_cast<size_t>(d.number) + 1);
        names[static_cast<size_t>(d.number)] = d.name;
        if (d.name == "env1" || d.name == "env2")
            env_devices.insert(d.number);
    }
    return devices;
}

// Each run first restores the scratch camera from the template of the camera under test, then runs
// the install in it. Every cut therefore starts from the same flash.
class Sweeper {
public:
    Sweeper(const std::string& camera, const std::string& scratch, const InstallRun& run, PowerCutSweep& sweep)
        : camera(camera), cam(scratch + "/camera"), run(run), sweep(sweep)
    {
    }

    // The order matters. The before-boot is read from a freshly restored camera, and the uncut
    // install then restores the camera again, runs, and is booted for the after-boot. Its total
    // mutation count becomes the number of cut points. A nonzero install status is accepted only
    // when the sweep lists faults of its own.
    int prepare()
    {
        if (!tpl.load(camera))
            return complain("cannot read the camera " + camera + ": " + strerror(errno));
        for (const MtdDev& d : note_devices(camera, sweep.device_names, env_devices))
            if (d.name == "uboot")
                uboot = "dev/mtd" + std::to_string(d.number);
        if (!restore())
            return -1;
        start = mutations(cam);
        if (boot_choice(cam, old_boot, sweep.env) != 0)
            return complain("the camera does not boot a whole bank before the install: " + describe(old_boot));
        // old_banks is indexed by bank number 1 or 2, and entry 0 is not used.
        for (int bank : {1, 2})
            bank_parts(cam, old_boot.env, bank, old_banks[bank].kernel, old_banks[bank].rootfs);
        // old_uboot comes from the template, before any install. new_uboot is read after the uncut
        // install.
        if (const std::string* u = tpl.file(uboot))
            old_uboot = *u;

        sweep.status = install("");
        if (sweep.status != 0 && sweep.faults.empty())
            return complain("the install without a power cut ends with exit status " + std::to_string(sweep.status));
        if (boot_choice(cam, new_boot, sweep.env) != 0)
            return complain("the camera does not boot a whole bank after the install: " + describe(new_boot));
        read_text(cam + "/" + uboot, new_uboot);
        bank_parts(cam, new_boot.env, new_boot.bank, written_bank.kernel, written_bank.rootfs);
        std::vector<uint64_t> end = mutations(cam);
        for (size_t i = 0; i < end.size(); ++i)
            sweep.mutations += static_cast<long>(end[i] - start[i]);
        return 0;
    }

    Cut cut_at(long n)
    {
        Cut c;
        // The cut is added after the sweep's own faults. A run that does not end with 137 never
        // reached its cut, and it stays broken.
        int status = install("powercut " + std::to_string(n) + "\n");
        c.mutations = mutations(cam);
        if (status != 137) {
            c.detail = "cut " + std::to_string(n) + ": the install ended with exit status " + std::to_string(status) +
                       " instead of losing its power";
            return c;
        }
        BootChoice b;
        boot_choice(cam, b, sweep.env);
        // A part counts as whole when it is exactly what the camera started before, or after, the
        // uncut install.
        bool kernel_whole = b.kernel == old_boot.kernel || b.kernel == new_boot.kernel;
        bool rootfs_whole = b.rootfs == old_boot.rootfs || b.rootfs == new_boot.rootfs;
        std::string u;
        // With no device named uboot, the boot loader always counts as whole.
        bool uboot_whole = uboot.empty() || (read_text(cam + "/" + uboot, u) && (u == old_uboot || u == new_uboot));
        if (!kernel_whole || !rootfs_whole) {
            c.detail = "cut " + std::to_string(n) + ": " + describe(b);
            return c;
        }
        // The bank the run writes may be switched to (-S) whenever both its records have a
        // size: then it must hold what they describe, the release before or the new one.
        BootChoice::Part kernel, rootfs;
        bank_parts(cam, b.env, new_boot.bank, kernel, rootfs);
        const Bank& before = old_banks[new_boot.bank];
        if (kernel.size != 0 && rootfs.size != 0 && !(kernel == before.kernel && rootfs == before.rootfs) &&
            !(kernel == written_bank.kernel && rootfs == written_bank.rootfs)) {
            BootChoice switched;
            switched.kernel = kernel;
            switched.rootfs = rootfs;
            c.detail = "cut " + std::to_string(n) + ": bank " + std::to_string(new_boot.bank) +
                       " can be switched to but holds neither release: " + describe(switched);
            return c;
        }
        // The first test that holds wins: a half-written boot loader outranks the bank checks,
        // then both parts old, then both new, and otherwise the parts come from different banks.
        if (!uboot_whole)
            c.outcome = CutOutcome::uboot_half;  // the boot loader has no second copy
        else if (b.kernel == old_boot.kernel && b.rootfs == old_boot.rootfs)
            c.outcome = CutOutcome::old_bank;
        else if (b.kernel == new_boot.kernel && b.rootfs == new_boot.rootfs)
            c.outcome = CutOutcome::new_bank;
        else
            c.outcome = CutOutcome::mixed_banks;
        return c;
    }

    std::vector<uint64_t> start;
    std::set<int> env_devices;

private:
    std::string camera, cam;
    const InstallRun& run;
    PowerCutSweep& sweep;
    CameraTemplate tpl;
    std::string uboot, old_uboot, new_uboot;
    BootChoice old_boot, new_boot;
    struct Bank {
        BootChoice::Part kernel, rootfs;
    };
    Bank old_banks[3];  // by bank number, before the install
    Bank written_bank;  // the bank the install wrote, after it

    bool restore()
    {
        if (!tpl.restore(cam)) {
            complain("cannot make the camera " + cam + ": " + strerror(errno));
            return false;
        }
        return true;
    }

    // restore() rebuilds the camera before the faults file is written, so the fault list of the
    // previous run never carries over. When the camera cannot be made, -1 is returned, which
    // cut_at reports as a broken cut.
    int install(const std::string& faults)
    {
        if (!restore())
            return -1;
        if (!write_file(cam + "/sim/faults", sweep.faults + faults))
            return -1;
        ++sweep.runs;
        return run(cam);
    }
};

}  // namespace

// Returns nonzero only when preparing fails. Broken cuts are reported through sweep.broken and the
// outcomes, and the return is still 0.
int powercut_sweep(const std::string& camera, const std::string& scratch, const InstallRun& run, long stride,
                   PowerCutSweep& sweep)
{
    sweep.runs = sweep.mutations = 0;
    sweep.outcome.clear();
    sweep.device.clear();
    sweep.broken.clear();
    Sweeper s(camera, scratch, run, sweep);
    if (int rc = s.prepare(); rc != 0)
        return rc;

    // One booked group can stand for several cut points, but its detail goes into sweep.broken
    // once.
    auto take = [&](const Cut& c, int device, long times) {
        for (long i = 0; i < times; ++i) {
            sweep.outcome.push_back(c.outcome);
            sweep.device.push_back(device);
        }
        if (c.outcome == CutOutcome::broken)
            sweep.broken.push_back(c.detail);
        if (sweep.progress)
            sweep.progress(static_cast<long>(sweep.outcome.size()), sweep.mutations);
    };
    if (sweep.progress)
        sweep.progress(0, sweep.mutations);
    // Cut 1 is compared with the camera before the install, as if it had booted the old bank with
    // the start counts.
    Cut first;
    first.outcome = CutOutcome::old_bank;
    first.mutations = s.start;
    cut_in_turn<Cut>(
        sweep.mutations, stride, s.env_devices, first, [&](long) { return sweep.mutations; },
        [&](long n) { return s.cut_at(n); },
        [](const Cut& a, const Cut& b) { return b.outcome != CutOutcome::broken && b.outcome == a.outcome; }, take);
    return 0;
}

long TrialSweep::count(TrialEnd e) const { return std::count(outcome.begin(), outcome.end(), e); }

namespace {

// Gives the first entry with that name, or nullptr when the environment lacks it.
const std::string* env_value(const BootChoice& b, const std::string& name)
{
    for (const auto& [n, v] : b.env)
        if (n == name)
            return &v;
    return nullptr;
}

// Restores the camera as it stands after the install. It then runs boots and update --confirm in
// the order the camera calls for, until the trial ends, cutting the power at one flash mutation of
// the whole sequence.
class TrialSweeper {
public:
    struct Cut {
        TrialEnd end = TrialEnd::broken;
        std::string key;  // what the camera did after the cut: runs of equal keys are alike
        std::vector<uint64_t> mutations;  // right after the cut
        std::string detail;
        long boots_after = 0;  // until the trial had ended
    };

    TrialSweeper(const std::string& before, const std::string& camera, const std::string& scratch,
                 const ConfirmRun& confirm, TrialSweep& sweep)
        : before(before), camera(camera), cam(scratch + "/camera"), confirm(confirm), sweep(sweep)
    {
    }

    // `before` must boot a whole bank. `camera` must start the other bank with its trial pending.
    // bootlimit comes from the environment, and a missing bootlimit counts as 0. The uncut run(0)
    // records each step and its mutations. Its end must match never_confirms, because a confirming
    // release must settle as confirmed.
    int prepare()
    {
        if (!tpl.load(camera))
            return complain("cannot read the camera " + camera + ": " + strerror(errno));
        note_devices(camera, sweep.device_names, env_devices);
        if (boot_choice(before, old_boot, sweep.env) != 0)
            return complain("the camera does not boot a whole bank before the install: " + describe(old_boot));
        BootChoice next;
        if (boot_choice(camera, next, sweep.env) != 0 || next.bank == old_boot.bank || !next.pending)
            return complain("the camera does not start a release on trial after the install: " + describe(next));
        new_boot = next;
        const std::string* limit = env_value(next, "bootlimit");
        sweep.bootlimit = limit ? atol(limit->c_str()) : 0;
        if (!restore())
            return -1;
        start = mutations(cam);
        Cut whole = run(0);
        if (whole.end == TrialEnd::broken)
            return complain("the sequence without a power cut: " + whole.detail);
        if (sweep.never_confirms != (whole.end == TrialEnd::fell_back))
            return complain("the sequence without a power cut ends " +
                            std::string(whole.end == TrialEnd::fell_back ? "fallen back" : "confirmed"));
        // step_end holds running totals. For example, step mutations {3, 0, 5} give step_end {3,
        // 3, 8} and 8 cut points in all.
        for (long m : sweep.step_mutations) {
            sweep.mutations += m;
            step_end.push_back(sweep.mutations);
        }
        return 0;
    }

    // The sequence with a power cut at its nth flash mutation (0: none).
    Cut run(long n)
    {
        // A run that went wrong before its cut has no counts yet, so the counts are read at its
        // end.
        Cut c = run_steps(n);
        if (c.mutations.empty())
            c.mutations = mutations(cam);  // it went wrong before the cut
        return c;
    }

    std::vector<uint64_t> start;
    std::set<int> env_devices;
    std::vector<long> step_end;  // the last cut point of each step

private:
    std::string before, camera, cam;
    const ConfirmRun& confirm;
    TrialSweep& sweep;
    CameraTemplate tpl;
    BootChoice old_boot, new_boot;
    struct Bank {
        BootChoice::Part kernel, rootfs;
    };
    Bank old_banks[3];  // by bank number, before the install
    Bank written_bank;  // the bank the install wrote, after it

    Cut run_steps(long n)
    {
        Cut c;
        if (!restore()) {
            c.detail = "the camera could not be made";
            return c;
        }
        ++sweep.runs;
        const std::string at = n ? "cut " + std::to_string(n) + ": " : "";
        // The step the cut falls in, and its mutation there.
        size_t cut_step = 0;
        // For example, with step_end {3, 3, 8} and n = 5, the loop passes both 3s and stops at
        // step 2, and local = 5 - 3 = 2, so the cut falls on step 2's second mutation. With n = 3
        // the cut stays in step 0, with local 3. A step without mutations is never chosen.
        long local = n;
        while (n && cut_step < step_end.size() && step_end[cut_step] < n)
            ++cut_step;
        if (cut_step > 0)
            local = n - step_end[cut_step - 1];

        bool cut_done = false, fell_back = false, boot_next = true;
        int boots = 0;
        long boots_after = 0;
        // Bounded: the sequence without a cut, and once more after a cut at its end.
        const size_t max_steps = 2 * (static_cast<size_t>(sweep.bootlimit) + 4);
        bool cut_here = false;
        // A step that lost its power must be the one cut, and the one cut must lose it: then
        // the sequence goes on with a boot. false after the detail when that is not so.
        auto power_lost = [&](const std::string& name, int rc, bool lost) {
            if (!cut_here || !lost) {
                c.detail = at + name + " ended with " + std::to_string(rc) + " instead of losing its power";
                return false;
            }
            cut_done = true;
            c.mutations = mutations(cam);
            c.key += "|";
            return true;
        };
        for (size_t i = 0; i < max_steps; ++i) {
            // Steps are counted by position, so a cut run must take the same steps as the uncut
            // run up to its cut.
            cut_here = n && !cut_done && i == cut_step;
            // Counts before a step are needed only by record, which runs for the uncut sequence
            // alone.
            const std::vector<uint64_t> m_before = n ? std::vector<uint64_t>() : mutations(cam);
            std::string name;
            if (boot_next) {
                ++boots;
                name = "boot " + std::to_string(boots);
                BootOptions options;
                options.powercut = cut_here ? local : 0;
                options.env = sweep.env;
                BootChoice b;
                const int rc = boot(cam, options, b);
                if (cut_here || rc == boot_power_lost) {
                    if (!power_lost(name, rc, rc == boot_power_lost))
                        return c;
                    continue;
                }
                write_cmdline(cam, b);
                const bool is_new = b.kernel == new_boot.kernel && b.rootfs == new_boot.rootfs;
                const bool is_old = b.kernel == old_boot.kernel && b.rootfs == old_boot.rootfs;
                if (rc != 0 || !(is_new || is_old)) {
                    c.detail = at + name + " starts no whole bank: " + describe(b);
                    return c;
                }
                // Once any boot has fallen back, starting the new release again is an error.
                fell_back = fell_back || b.fallback;
                if (is_new && fell_back) {
                    c.detail = at + name + " starts the release that fell back";
                    return c;
                }
                const bool pending = b.pending;
                const bool unsettled = env_value(b, "trial_release") != nullptr;
                // The key lists each boot, N or O for the bank, then its bootcount, then f when it
                // fell back. For example, "N1 | O2f C O0 " is a boot of the new bank, a cut, a
                // fallback, a confirm and an old boot. Equal keys mean equal behaviour.
                c.key += std::string(is_new ? "N" : "O") + std::to_string(b.bootcount) + (b.fallback ? "f" : "") + " ";
                boots_after += cut_done ? 1 : 0;
                // Boots are counted from the cut to the first one that is no longer pending. More
                // than bootlimit + 1 such boots makes the cut broken.
                if (cut_done && c.boots_after == 0 && !pending) {
                    c.boots_after = boots_after;
                    if (boots_after > sweep.bootlimit + 1) {
                        c.detail = at + "the trial ended only " + std::to_string(boots_after) +
                                   " boots after the cut: " + c.key;
                        return c;
                    }
                }
                // The trial has ended when no trial is pending and trial_release is gone: the new
                // bank has been confirmed, or the old bank has taken the fallback.
                if (!pending && !unsettled) {
                    c.end = is_new ? TrialEnd::confirmed : TrialEnd::fell_back;
                    record(n, name, m_before);
                    break;
                }
                // Who runs update --confirm: the release on trial itself, once it runs well; the
                // old release, to acknowledge the fallback.
                boot_next = !((pending && is_new && !sweep.never_confirms) || (!pending && unsettled && is_old));
            } else {
                name = "update --confirm";
                // The faults file holds only this cut, or nothing, so a cut set for an earlier
                // step never lingers into this one.
                if (!write_file(cam + "/sim/faults", cut_here ? "powercut " + std::to_string(local) + "\n" : "")) {
                    c.detail = "cannot write " + cam + "/sim/faults";
                    return c;
                }
                const int rc = confirm(cam);
                boot_next = true;
                if (cut_here || rc == 137) {
                    if (!power_lost(name, rc, rc == 137))
                        return c;
                    continue;
                }
                if (rc != 0) {
                    c.detail = at + name + " ended with exit status " + std::to_string(rc);
                    return c;
                }
                c.key += "C ";
            }
            record(n, name, m_before);
        }
        // The loop ran out of steps without the trial ending.
        if (c.end == TrialEnd::broken) {
            c.detail = at + "the camera has not settled after " + std::to_string(max_steps) + " steps: " + c.key;
            return c;
        }
        // These checks hold only for a sequence that did settle. A cut that was never reached, a
        // release that never confirms yet was confirmed, and a failed caller check each turn the
        // end into broken.
        if (n && !cut_done) {
            c.end = TrialEnd::broken;
            c.detail = at + "the sequence settled before the cut: " + c.key;
        } else if (sweep.never_confirms && c.end == TrialEnd::confirmed) {
            c.end = TrialEnd::broken;
            c.detail = at + "a release that never confirms was confirmed: " + c.key;
        } else if (sweep.check) {
            if (const std::string wrong = sweep.check(cam, c.end); !wrong.empty()) {
                c.end = TrialEnd::broken;
                c.detail = at + wrong + ": " + c.key;
            }
        }
        return c;
    }

    bool restore()
    {
        if (!tpl.restore(cam)) {
            complain("cannot make the camera " + cam + ": " + strerror(errno));
            return false;
        }
        return true;
    }

    // The sequence without a cut: its steps and what each mutated.
    void record(long n, const std::string& name, const std::vector<uint64_t>& m_before)
    {
        if (n != 0)
            return;
        const std::vector<uint64_t> m_after = mutations(cam);
        long m = 0;
        for (size_t i = 0; i < m_after.size(); ++i)
            m += static_cast<long>(m_after[i] - m_before[i]);
        sweep.steps.push_back(name);
        sweep.step_mutations.push_back(m);
    }
};

}  // namespace

int trial_sweep(const std::string& before, const std::string& camera, const std::string& scratch,
                const ConfirmRun& confirm, long stride, TrialSweep& sweep)
{
    // Every result field is cleared before prepare, which fills steps and step_mutations during
    // its uncut run.
    sweep.runs = sweep.mutations = sweep.most_boots = 0;
    sweep.steps.clear();
    sweep.step_mutations.clear();
    sweep.outcome.clear();
    sweep.step.clear();
    sweep.device.clear();
    sweep.broken.clear();
    TrialSweeper s(before, camera, scratch, confirm, sweep);
    if (int rc = s.prepare(); rc != 0)
        return rc;
    // Gives the step whose last cut point is at or after n. With step_end {3, 3, 8}, n = 3 gives 0
    // and n = 4 gives 2, the same steps that run_steps finds.
    auto step_of = [&](long n) {
        return static_cast<int>(std::lower_bound(s.step_end.begin(), s.step_end.end(), n) - s.step_end.begin());
    };
    auto take = [&](const TrialSweeper::Cut& c, int device, long times) {
        for (long i = 0; i < times; ++i) {
            // outcome.size() + 1 is the cut point being booked, so each point gets its own step.
            sweep.step.push_back(step_of(static_cast<long>(sweep.outcome.size()) + 1));
            sweep.outcome.push_back(c.end);
            sweep.device.push_back(device);
        }
        sweep.most_boots = std::max(sweep.most_boots, c.boots_after);
        if (c.end == TrialEnd::broken)
            sweep.broken.push_back(c.detail);
    };
    TrialSweeper::Cut first;
    // Cut 1 is compared with the end that the uncut sequence must reach.
    first.end = sweep.never_confirms ? TrialEnd::fell_back : TrialEnd::confirmed;
    first.mutations = s.start;
    cut_in_turn<TrialSweeper::Cut>(
        sweep.mutations, stride, s.env_devices, first, [&](long n) { return s.step_end[static_cast<size_t>(step_of(n))]; },
        [&](long n) { return s.run(n); },
        [](const TrialSweeper::Cut& a, const TrialSweeper::Cut& b) {
            // Beyond an equal end, the camera must also have done the same thing after the cut, as
            // its key shows, before the cuts in between are taken as alike.
            return b.end != TrialEnd::broken && b.end == a.end && b.key == a.key;
        },
        take);
    return 0;
}

namespace {

struct OutcomeLook {
    CutOutcome outcome;
    const char* text;
    const char* colour;
};
// The order here is the order of the table rows and of the legend.
constexpr OutcomeLook looks[] = {
    {CutOutcome::old_bank, "the old bank boots", "#4c9a2a"},
    {CutOutcome::new_bank, "the new bank boots", "#2f6fbf"},
    {CutOutcome::mixed_banks, "kernel and root filesystem of different banks", "#f08c00"},
    {CutOutcome::uboot_half, "uboot half written", "#8e44ad"},
    {CutOutcome::broken, "a broken bank", "#d62728"},
};

const OutcomeLook& look(CutOutcome o)
{
    for (const OutcomeLook& l : looks)
        if (l.outcome == o)
            return l;
    // An outcome missing from the table shows as broken.
    return looks[4];
}

// Runs of equal values: [first, last] cut points (from 1) and the value.
template <typename T>
std::vector<std::tuple<long, long, T>> spans(const std::vector<T>& values)
{
    std::vector<std::tuple<long, long, T>> out;
    for (size_t i = 0; i < values.size(); ++i) {
        long p = static_cast<long>(i) + 1;
        if (!out.empty() && std::get<2>(out.back()) == values[i] && std::get<1>(out.back()) == p - 1)
            std::get<1>(out.back()) = p;
        else
            out.emplace_back(p, p, values[i]);
    }
    return out;
}

// Gives "5" for a single point and "5-9" for a run.
std::string range(long first, long last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// -1 (a cut that changed nothing) and numbers without a name give "?".
std::string device_name(const std::vector<std::string>& names, int device)
{
    if (device < 0 || static_cast<size_t>(device) >= names.size())
        return "?";
    return names[static_cast<size_t>(device)];
}

std::string device_name(const PowerCutSweep& sweep, int device) { return device_name(sweep.device_names, device); }

// Escapes the characters that could end text or a double-quoted attribute. The SVG writes all its
// attributes in double quotes.
std::string xml_text(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

// One row per outcome, in table order, with its count and runs of cut points. Then the runs of
// devices mutated in order, and finally every broken detail.
void powercut_print_table(const PowerCutSweep& sweep, FILE* out)
{
    fprintf(out, "power cut at each of the %ld flash mutations of update -u with %s (%ld installs)\n\n",
            sweep.mutations, sweep.image.c_str(), sweep.runs);
    fprintf(out, "%-46s %6s  %s\n", "after the cut", "cuts", "cut points");
    for (const OutcomeLook& l : looks) {
        CutOutcome o = l.outcome;
        std::string points;
        for (const auto& [first, last, value] : spans(sweep.outcome))
            if (value == o)
                points += (points.empty() ? "" : ", ") + range(first, last);
        fprintf(out, "%-46s %6ld  %s\n", look(o).text, sweep.count(o), points.empty() ? "-" : points.c_str());
    }
    fprintf(out, "\n%-46s %6s  %s\n", "flash mutations in order", "cuts", "cut points");
    for (const auto& [first, last, device] : spans(sweep.device))
        fprintf(out, "%-46s %6ld  %s\n", device_name(sweep, device).c_str(), last - first + 1,
                range(first, last).c_str());
    for (const std::string& b : sweep.broken)
        fprintf(out, "broken: %s\n", b.c_str());
}

int powercut_write_svg(const PowerCutSweep& sweep, const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return complain("cannot write " + path + ": " + strerror(errno));
    const double left = 150, plot = 800, width = left + plot + 30;
    // With no mutations, n is 1, so x never divides by zero.
    const double n = sweep.mutations > 0 ? static_cast<double>(sweep.mutations) : 1;
    // Cut point p fills [x(p), x(p + 1)) on the 800-pixel plot. For example, with 400 mutations
    // each cut is 2 pixels wide.
    auto x = [&](long point) { return left + plot * static_cast<double>(point - 1) / n; };
    const double outcome_y = 50, outcome_h = 50, part_y = 108, part_h = 26, axis_y = part_y + part_h + 20;
    const double legend_y = axis_y + 40, height = legend_y + 5 * 20 + 10;

    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n",
            width, height, width, height);
    fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");
    fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"15\">Power cut at each of the %ld flash mutations of update -u with %s</text>\n",
            sweep.mutations, xml_text(sweep.image).c_str());
    fprintf(f, "<text x=\"10\" y=\"%.1f\">after the cut</text>\n", outcome_y + outcome_h / 2 + 4);
    fprintf(f, "<text x=\"10\" y=\"%.1f\">partition mutated</text>\n", part_y + part_h / 2 + 4);

    for (const auto& [first, last, o] : spans(sweep.outcome))
        fprintf(f, "<rect class=\"%s\" x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\"><title>%s: %s</title></rect>\n",
                o == CutOutcome::broken ? "broken" : "cut", x(first), outcome_y, x(last + 1) - x(first), outcome_h,
                look(o).colour, range(first, last).c_str(), look(o).text);

    // Neighbouring device runs take alternating greys, so that two runs side by side stay apart.
    bool shade = false;
    for (const auto& [first, last, device] : spans(sweep.device)) {
        double x0 = x(first), w = x(last + 1) - x0;
        std::string name = device_name(sweep, device);
        fprintf(f, "<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\"><title>%s: %s</title></rect>\n",
                x0, part_y, w, part_h, shade ? "#b8b8b8" : "#dcdcdc", range(first, last).c_str(),
                xml_text(name).c_str());
        shade = !shade;
        // Where the install moves to another partition, across the outcomes too.
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"#333333\" stroke-width=\"0.6\"/>\n", x0,
                outcome_y - 4, x0, part_y + part_h);
        // A name fits inside its run when the run is at least 7 pixels per character plus 4 wide.
        if (w >= 7.0 * static_cast<double>(name.size()) + 4)
            fprintf(f, "<text x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x0 + w / 2,
                    part_y + part_h / 2 + 4, xml_text(name).c_str());
        else  // too narrow to hold its name: the name goes under it
            fprintf(f, "<text x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"10\">%s</text>\n",
                    x0 + w / 2, part_y + part_h + 11, xml_text(name).c_str());
    }

    // The time axis: cut points, about ten ticks at round numbers.
    fprintf(f, "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#000000\"/>\n", left, axis_y,
            left + plot, axis_y);
    long step = 1;
    // Steps go 1, 2, 5, 10, 20, 50 and on until at most about ten ticks remain. For example, 340
    // mutations end at step 50, with ticks 1, 50, 100 and so on up to 300.
    for (int k = 0; sweep.mutations / step > 10; ++k)
        step = k % 3 == 1 ? step * 5 / 2 : step * 2;  // 1, 2, 5, 10, 20, 50, ...
    // The first tick is always at 1. Those after it fall on multiples of step.
    for (long p = 1; p <= sweep.mutations; p = (p == 1 ? step : p + step)) {
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"#000000\"/>\n", x(p), axis_y, x(p),
                axis_y + 5);
        fprintf(f, "<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%ld</text>\n", x(p), axis_y + 18, p);
    }
    fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">flash mutation (cut point)</text>\n", left + plot,
            axis_y + 32);

    double ly = legend_y;
    for (const OutcomeLook& l : looks) {
        CutOutcome o = l.outcome;
        fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"14\" height=\"14\" fill=\"%s\"/>\n", left, ly,
                look(o).colour);
        fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">%s: %ld</text>\n", left + 20, ly + 12, look(o).text, sweep.count(o));
        ly += 20;
    }
    fprintf(f, "</svg>\n");
    if (fclose(f) != 0)
        return complain("cannot write " + path + ": " + strerror(errno));
    return 0;
}

// One row per way the trial ended. Then bootlimit against the most boots a cut needed, then each
// run of cuts by "step: device", and finally every broken detail.
void trial_print_table(const TrialSweep& sweep, FILE* out)
{
    fprintf(out, "power cut at each of the %ld flash mutations of a release on trial that %s (%ld sequences)\n\n",
            sweep.mutations, sweep.never_confirms ? "never confirms" : "confirms", sweep.runs);
    fprintf(out, "%-46s %6s  %s\n", "after the cut, the trial ends", "cuts", "cut points");
    const std::pair<TrialEnd, const char*> ends[] = {{TrialEnd::confirmed, "confirmed: the new bank boots"},
                                                     {TrialEnd::fell_back, "fallen back: the old bank boots"},
                                                     {TrialEnd::broken, "broken"}};
    for (const auto& [e, text] : ends) {
        std::string points;
        for (const auto& [first, last, value] : spans(sweep.outcome))
            if (value == e)
                points += (points.empty() ? "" : ", ") + range(first, last);
        fprintf(out, "%-46s %6ld  %s\n", text, sweep.count(e), points.empty() ? "-" : points.c_str());
    }
    fprintf(out, "boots after a cut until the trial ended: at most %ld (bootlimit %ld)\n", sweep.most_boots,
            sweep.bootlimit);
    fprintf(out, "\n%-46s %6s  %s\n", "flash mutations in order", "cuts", "cut points");
    std::vector<std::string> where;
    for (size_t i = 0; i < sweep.outcome.size(); ++i) {
        // A step index outside the recorded steps shows as "?".
        const size_t step = static_cast<size_t>(sweep.step[i]);
        where.push_back((step < sweep.steps.size() ? sweep.steps[step] : "?") + ": " +
                        device_name(sweep.device_names, sweep.device[i]));
    }
    for (const auto& [first, last, what] : spans(where))
        fprintf(out, "%-46s %6ld  %s\n", what.c_str(), last - first + 1, range(first, last).c_str());
    for (const std::string& b : sweep.broken)
        fprintf(out, "broken: %s\n", b.c_str());
}
