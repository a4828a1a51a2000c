#include "fuzz/fuzz.h"

#include "platform/platform.h"
#include "sim/internal.h"
#include "sim/sim.h"
#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/image/image.h"
#include "common/crc32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {
namespace {

int report_fd = 2;

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

bool read_whole(const std::string& path, std::string& out)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    ::close(fd);
    return n == 0;
}

void write_whole(const std::string& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "camera file cannot be written", path + ": " + strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        check(n > 0, "camera file cannot be written", path);
        done += size_t(n);
    }
    ::close(fd);
}

// Every file and folder under root, root-relative; folders end in '/'. Children come after
// their folder.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* dir = ::opendir((root + "/" + rel).c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::lstat((root + "/" + child).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back(child + "/");
            walk(root, child, out);
        } else {
            out.push_back(child);
        }
    }
    ::closedir(dir);
}

bool simulator_file(const std::string& rel) { return rel.rfind("sim/", 0) == 0; }

void remove_tree(const std::string& root)
{
    std::vector<std::string> all;
    walk(root, "", all);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string p = root + "/" + *it;
        if (it->back() == '/')
            ::rmdir(p.c_str());
        else
            ::unlink(p.c_str());
    }
    ::rmdir(root.c_str());
}

std::string the_root;
void remove_camera() { remove_tree(the_root); }

}  // namespace

void fail(const char* what, const std::string& detail)
{
    std::string text = std::string("fuzz property broken: ") + what + (detail.empty() ? "" : ": " + detail) + "\n";
    ssize_t n = ::write(report_fd, text.data(), text.size());
    (void)n;
    abort();
}

std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t count)
{
    static constexpr std::string_view separator = "\n----\n";
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        size_t at = rest.find(separator);
        if (at == std::string_view::npos)
            break;
        out.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
    }
    out.emplace_back(rest);
    out.resize(count);
    return out;
}

std::string good_image()
{
    ImageHeader header{};
    std::string data;
    for (auto [slot, fill] : {std::pair{SLOT_KER, 0x4B}, std::pair{SLOT_FS, 0x46}}) {
        ComponentEntry& e = header.entries[slot];
        std::string bytes(component_slots[slot].padding_unit, char(fill));
        e.offset = uint32_t(sizeof header + data.size());
        e.size = uint32_t(bytes.size());
        e.version = 0x01070050;
        e.date = 2026u << 16 | 1u << 8 | 2u;
        memcpy(e.name, component_slots[slot].name.data(), component_slots[slot].name.size());
        e.crc32 = crc32(0, bytes.data(), bytes.size());
        data += bytes;
    }
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + data;
}

Camera& Camera::get()
{
    static Camera camera;
    return camera;
}

Camera::Camera()
{
    report_fd = ::dup(2);
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = std::string(base) + "/qv-fuzz.XXXXXX";
    check(::mkdtemp(templ.data()) != nullptr, "no folder for the camera", strerror(errno));
    root_ = templ;
    the_root = root_;
    atexit(remove_camera);
    check(camsim_init(root_, true) == 0, "camsim init failed");
    setenv("CAMSIM_ROOT", root_.c_str(), 1);
    // The simulator makes its counters and page maps at its first call: let it, so they are
    // part of the factory state.
    sim_reset();
    for (const auto& d : sim::load_flash_conf(root_))
        devices_[d.name] = "dev/mtd" + std::to_string(d.number);
    // A camera after its first gate run: the ProductCode from the EEPROM is in the environment,
    // so that an input's run need not store it.
    char code[64] = {};
    env_store_open();
    check(chipinfo_get(code) == 0, "the factory camera has no ProductCode");
    env_store_release();
    sim_reset();

    std::vector<std::string> all;
    walk(root_, "", all);
    for (const auto& rel : all) {
        if (rel.back() == '/') {
            dirs_.insert(rel);
            continue;
        }
        Entry e;
        check(read_whole(path(rel), e.content), "camera file unreadable", rel);
        struct stat fst {};
        ::lstat(path(rel).c_str(), &fst);
        e.mtime_ns = mtime_ns(fst);
        e.size = fst.st_size;
        files_[rel] = e;
    }
}

void Camera::reset()
{
    env_store_release();
    sim_reset();
    std::vector<std::string> all;
    walk(root_, "", all);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->back() == '/' ? dirs_.count(*it) : files_.count(*it))
            continue;
        std::string p = path(*it);
        if (it->back() == '/')
            ::rmdir(p.c_str());
        else
            ::unlink(p.c_str());
    }
    for (const auto& d : dirs_)
        ::mkdir(path(d).c_str(), 0755);
    for (auto& [rel, e] : files_) {
        struct stat st {};
        bool same = ::lstat(path(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) && mtime_ns(st) == e.mtime_ns &&
                    st.st_size == e.size && !simulator_file(rel) && !planted_.count(rel);
        if (same)
            continue;
        if (::lstat(path(rel).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ::unlink(path(rel).c_str());
        write_whole(path(rel), e.content);
        ::lstat(path(rel).c_str(), &st);
        e.mtime_ns = mtime_ns(st);
        e.size = st.st_size;
    }
    planted_.clear();
}

void Camera::plant(const std::string& rel, const std::string& content)
{
    write_whole(path(rel), content);
    planted_.insert(rel);
}

std::string Camera::read(const std::string& rel) const
{
    std::string content;
    read_whole(path(rel), content);
    return content;
}

std::set<std::string> Camera::changed() const
{
    std::set<std::string> out;
    std::vector<std::string> all;
    walk(root_, "", all);
    for (const auto& rel : all) {
        if (rel.back() == '/' || simulator_file(rel) || planted_.count(rel))
            continue;
        auto it = files_.find(rel);
        if (it == files_.end()) {
            out.insert(rel);
            continue;
        }
        struct stat st {};
        ::lstat(path(rel).c_str(), &st);
        if (mtime_ns(st) == it->second.mtime_ns && st.st_size == it->second.size)
            continue;
        std::string now;
        if (!read_whole(path(rel), now) || now != it->second.content)
            out.insert(rel);
    }
    for (const auto& [rel, e] : files_) {
        struct stat st {};
        if (!simulator_file(rel) && !planted_.count(rel) && ::lstat(path(rel).c_str(), &st) != 0)
            out.insert(rel);
    }
    return out;
}

void Camera::check_writes(const std::set<std::string>& allowed) const
{
    for (const auto& rel : changed())
        check(allowed.count(rel) > 0, "a file outside the run's share was written", rel);

    // The counters live in a mapped file; the factory copy holds their values before the run.
    std::string now = read("sim/counters");
    auto before = files_.find("sim/counters");
    std::string then = before == files_.end() ? std::string() : before->second.content;
    for (int n = 0; n < sim::max_mtd; ++n) {
        sim::Counters c{}, c0{};
        size_t at = sizeof(sim::Counters) * size_t(n);
        if (now.size() >= at + sizeof c)
            memcpy(&c, now.data() + at, sizeof c);
        if (then.size() >= at + sizeof c0)
            memcpy(&c0, then.data() + at, sizeof c0);
        check(c.reprogrammed == c0.reprogrammed, "a page was programmed again without an erase",
              "mtd" + std::to_string(n));
        check(c.bad_writes == c0.bad_writes, "a bad block was written", "mtd" + std::to_string(n));
    }
}

void Camera::check_closed() const
{
    const sim::State& s = sim::state();
    check(s.files.empty(), "a descriptor was left open", s.files.empty() ? "" : s.files.begin()->second.path);
    check(s.pipes.empty(), "a command stream was left open");
}

std::string Camera::device(const std::string& partition) const
{
    auto it = devices_.find(partition);
    check(it != devices_.end(), "no such partition", partition);
    return it->second;
}

}  // namespace fuzz
