#include "fuzz/fuzz.h"

#include "platform/platform.h"
#include "sim/internal.h"
#include "sim/sim.h"
#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/image/image.h"
#include "common/crc32.h"
#include "tests/support/env_copy.h"

#include <bearssl/bearssl_ec.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fuzz {
namespace {

#include "fuzz_seeds.inc"

int report_fd = 2;

bool simulator_file(const std::string& rel) { return rel.rfind("sim/", 0) == 0; }

std::string the_root;
void remove_camera()
{
    std::error_code ignored;
    std::filesystem::remove_all(the_root, ignored);
}

}  // namespace

void fail(const char* what, const std::string& detail)
{
    std::string text = std::string("fuzz property broken: ") + what + (detail.empty() ? "" : ": " + detail) + "\n";
    ssize_t n = ::write(report_fd, text.data(), text.size());
    (void)n;
    abort();
}

std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t count, size_t* present)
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
    if (present)
        *present = out.size();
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

std::string_view seed_key_pem() { return {reinterpret_cast<const char*>(seed_key_file), sizeof seed_key_file}; }

std::string_view signed_seed_image()
{
    // The seed input's camera state and fault bytes come first.
    return std::string_view(reinterpret_cast<const char*>(signed_seed_file), sizeof signed_seed_file).substr(3);
}

const uint8_t (&seed_key_point())[EC_POINT_SIZE]
{
    static uint8_t point[EC_POINT_SIZE];
    static const bool decoded = [] {
        // The PEM's base64 lines; the DER of a P-256 SubjectPublicKeyInfo ends with the point.
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string_view text = seed_key_pem();
        text = text.substr(text.find('\n') + 1);
        text = text.substr(0, text.find("-----END"));
        std::string der;
        uint32_t bits = 0;
        int have = 0;
        for (char c : text) {
            const size_t value = alphabet.find(c);
            if (value == std::string_view::npos)
                continue;
            bits = bits << 6 | uint32_t(value);
            if ((have += 6) >= 8)
                der += char(bits >> (have -= 8));
        }
        check(der.size() == 91 && uint8_t(der[26]) == 0x04, "fuzz/keys/seed.pem holds no P-256 public key");
        memcpy(point, der.data() + der.size() - sizeof point, sizeof point);
        return true;
    }();
    (void)decoded;
    return point;
}

Digest sha256(std::string_view bytes)
{
    br_sha256_context sha;
    br_sha256_init(&sha);
    br_sha256_update(&sha, bytes.data(), bytes.size());
    Digest digest;
    br_sha256_out(&sha, digest.data());
    return digest;
}

bool signed_by_seed_key(const ImageHeader& header)
{
    constexpr size_t at = offsetof(ImageHeader, reserved) + offsetof(ImageManifest, signature);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    const std::string signature = bytes.substr(at, SIGNATURE_SIZE);
    bytes.replace(at, SIGNATURE_SIZE, SIGNATURE_SIZE, '\0');
    const Digest digest = sha256(bytes);
    uint8_t point[EC_POINT_SIZE];
    memcpy(point, seed_key_point(), sizeof point);
    const br_ec_public_key key{BR_EC_secp256r1, point, sizeof point};
    // The product verifies with the i15 code: this is the i31 one.
    return br_ecdsa_i31_vrfy_raw(&br_ec_prime_i31, digest.data(), digest.size(), &key, signature.data(),
                                 signature.size()) == 1;
}

Camera& Camera::get()
{
    static Camera camera;
    return camera;
}

Camera::Camera()
{
    report_fd = ::dup(2);
    // QV_FUZZ_DIR: where fuzz.sh collects the cameras of processes that end without clearing up.
    const char* base = getenv("QV_FUZZ_DIR");
    if (!base)
        base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = std::string(base) + "/qv-fuzz.XXXXXX";
    check(::mkdtemp(templ.data()) != nullptr, "no folder for the camera", strerror(errno));
    root_ = templ;
    the_root = root_;
    atexit(remove_camera);
    check(camsim_init(root_, true) == 0, "camsim init failed");
    setenv("CAMSIM_ROOT", root_.c_str(), 1);
    shrink_second_bank();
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
    check(factory_.load(root_), "camera unreadable", strerror(errno));
}

// The inputs' components are small: a second bank of two erase blocks a partition holds them,
// and every install erases, writes and puts back far fewer bytes than the factory layout's.
void Camera::shrink_second_bank()
{
    constexpr uint32_t size = 0x40000;
    std::string conf, proc;
    sim::read_text(path("flash.conf"), conf);
    sim::read_text(path("proc/mtd"), proc);
    for (const auto& d : sim::load_flash_conf(root_)) {
        if (d.name != "ker2" && d.name != "fs2")
            continue;
        char old_line[64], new_line[64];
        std::string key = "mtd" + std::to_string(d.number) + " " + d.name + " ";
        size_t at = conf.find(key);
        check(at != std::string::npos, "flash.conf without the second bank");
        size_t end = conf.find(' ', at + key.size());
        conf.replace(at + key.size(), end - at - key.size(), "0x40000");
        snprintf(old_line, sizeof old_line, "mtd%d: %08llx ", d.number, static_cast<unsigned long long>(d.size));
        snprintf(new_line, sizeof new_line, "mtd%d: %08x ", d.number, size);
        at = proc.find(old_line);
        check(at != std::string::npos, "/proc/mtd without the second bank");
        proc.replace(at, strlen(old_line), new_line);
        check(::truncate(path("dev/mtd" + std::to_string(d.number)).c_str(), size) == 0, "second bank not cut");
    }
    check(sim::write_file(path("flash.conf"), conf) && sim::write_file(path("proc/mtd"), proc),
          "camera file cannot be written", "flash.conf");
}

void Camera::reset()
{
    env_store_release();
    sim_reset();
}

void Camera::plant(const std::string& rel, const std::string& content)
{
    // A folder made here is new to the factory camera: putting it back removes it.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path(), ignored);
    check(sim::write_file(path(rel), content), "camera file cannot be written", rel);
    planted_.insert(rel);
}

void Camera::plant_at(const std::string& rel, off_t offset, const std::string& bytes)
{
    const std::string p = path(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "camera file cannot be written", p + ": " + strerror(errno));
    check(sim::write_all(fd, bytes.data(), bytes.size(), offset), "camera file cannot be written", p);
    ::close(fd);
    planted_.insert(rel);
}

void Camera::remove(const std::string& rel)
{
    ::unlink(path(rel).c_str());
    planted_.insert(rel);
}

const std::string& Camera::factory(const std::string& rel) const
{
    const std::string* content = factory_.file(rel);
    check(content != nullptr, "no such factory file", rel);
    return *content;
}

void Camera::plant_environment(const std::function<void(std::vector<std::string>& entries)>& edit)
{
    const std::string& env1 = device("env1");
    const std::string& flash = factory(env1);
    envtest::Entries entries = envtest::parse_entries(flash.data() + 5, env_data_size);
    edit(entries);
    static std::string copy;  // a quarter megabyte, kept from one input to the next
    envtest::copy_bytes_into(copy, uint8_t(flash[4]), envtest::data_area(entries));
    plant_at(env1, 0, copy);
}

const std::string& Camera::read(const std::string& rel)
{
    // The buffer keeps its storage: the runs read the same large devices again and again, and
    // fresh buffers of that size cost more than the runs themselves.
    std::string& content = scratch_[rel];
    if (!sim::read_text(path(rel), content))
        content.clear();
    return content;
}

void Camera::finish(const std::set<std::string>& allowed)
{
    // The counters live in a mapped file; the factory copy holds their values before the run.
    const std::string& now = read("sim/counters");
    const std::string& then = factory("sim/counters");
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
    env_store_release();
    sim_reset();

    // Putting the factory state back finds what the run changed.
    std::vector<std::string> changed;
    check(factory_.restore(root_, planted_, &changed), "the camera cannot be put back", strerror(errno));
    for (const std::string& rel : changed)
        check(rel.back() == '/' || simulator_file(rel) || planted_.count(rel) || allowed.count(rel),
              "a file outside the run's share was written or removed", rel);
    planted_.clear();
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

int gate_checked(const char* image_path, std::string& message)
{
    char buf[GATE_MESSAGE_SIZE];
    memset(buf, 0x5A, sizeof buf);
    const int code = upfw_check_compat(image_path, buf);
    if (code == 0) {
        for (char c : buf)
            check(c == 0x5A, "the gate wrote its message buffer on success");
        message.clear();
    } else {
        check(memchr(buf, '\0', sizeof buf) != nullptr && buf[0] != '\0', "a refusal without a terminated message");
        message = buf;
    }
    return code;
}

}  // namespace fuzz

// Every target starts from the same camera, made before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Camera::get();
    return 0;
}
