// Signed images on the simulated camera: with a key installed only what it signed is installed,
// unpacked or switched to, and every refusal comes before any flash or environment write.
#include "tests/support/bank.h"
#include "tests/upgrade/install_fixture.h"
#include "tests/upgrade/signing.h"
#include "update/result_codes.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace {

constexpr size_t MANIFEST_AT = offsetof(ImageHeader, reserved);

class SignedInstall : public Install {
protected:
    TestKey owner, other;
    std::string keys = tpl + "/etc/update/keys";

    void SetUp() override
    {
        Install::SetUp();
        owner = make_key(scratch.path, "owner");
        other = make_key(scratch.path, "other");
        fs::create_directories(keys);
        fs::copy_file(owner.public_pem, keys + "/owner.pem");
        set_counter(tpl, "3");
        sign_image(image, owner, 5, scratch.path);
        use_image(image);
    }

    // The device's identity stored by a first gate, as on a camera that ran one before.
    void store_identity()
    {
        fs::rename(keys, keys + ".away");
        ASSERT_EQ(qvtest::run(qvtest::bin("update-sim"), {"-a"}, tpl).status, 0);
        fs::rename(keys + ".away", keys);
    }

    // The template camera changed: later runs start from it.
    void use_image(const TestImage& signed_image)
    {
        qvtest::write_file(tpl + "/dev/shm/updateFM.bin", signed_image.bytes());
        camera = CameraTemplate();
    }

    // The next runs start from the template (as it now is on disk) with these image bytes.
    void put(const std::string& bytes)
    {
        camera = CameraTemplate();
        ASSERT_TRUE(camera.load(tpl));
        camera.set_file("dev/shm/updateFM.bin", bytes);
    }

    static void set_counter(const std::string& root, const char* value)
    {
        env_in(root, [&] { ASSERT_GE(env_store_set(SECURITY_COUNTER_VARIABLE, value), 0); });
    }

    static std::string variable_of(const std::string& root, const char* name)
    {
        std::string value;
        env_in(root, [&] {
            const char* v = env_store_get(name);
            value = v ? v : "<none>";
        });
        return value;
    }

    static std::string counter_of(const std::string& root) { return variable_of(root, SECURITY_COUNTER_VARIABLE); }

    template <typename F>
    static void env_in(const std::string& root, F f)
    {
        setenv("CAMSIM_ROOT", root.c_str(), 1);
        sim_reset();
        ASSERT_EQ(env_store_open(), 0);
        f();
        env_store_release();
        unsetenv("CAMSIM_ROOT");
        sim_reset();
    }

    // An install that was to succeed starts the new bank; a refused one left its code in the
    // ResultLog and the flash files as they were.
    void expect_installed_or_refused(const qvtest::RunResult& r, int32_t code, const std::string& untouched)
    {
        EXPECT_EQ(r.status, code & 0xFF) << r.err;
        if (code == 0) {
            EXPECT_TRUE(boots_new(boot()));
        } else {
            EXPECT_EQ(result_log().substr(0, 4), std::to_string(code) + "\n") << r.err;
            EXPECT_TRUE(flash_files() == untouched);
        }
    }

    std::string flash_files() const
    {
        std::string all;
        for (int n = 0; n <= 6; ++n)
            all += qvtest::read_file(cam + "/dev/mtd" + std::to_string(n));
        return all;
    }
};

void flip(std::string& bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 1); }

// Finds four bytes at `at` that give data the CRC-32 `want`: the CRC is affine in them, so
// it takes solving 32 linear equations over GF(2).
void forge_crc(std::string& data, size_t at, uint32_t want)
{
    memset(&data[at], 0, 4);
    const uint32_t base = crc32(0, data.data(), data.size());
    uint32_t column[32];
    for (int bit = 0; bit < 32; ++bit) {
        data[at + bit / 8] = static_cast<char>(1 << (bit % 8));
        column[bit] = crc32(0, data.data(), data.size()) ^ base;
        data[at + bit / 8] = 0;
    }
    // Gaussian elimination on the columns, tracking which input bits make each.
    uint32_t made_of[32];
    for (int bit = 0; bit < 32; ++bit)
        made_of[bit] = 1u << bit;
    uint32_t target = want ^ base, x = 0;
    for (int row = 0, col = 0; row < 32; ++row) {
        int pivot = -1;
        for (int c = col; c < 32; ++c)
            if (column[c] >> row & 1)
                pivot = c;
        ASSERT_NE(pivot, -1);
        std::swap(column[pivot], column[col]);
        std::swap(made_of[pivot], made_of[col]);
        for (int c = 0; c < 32; ++c)
            if (c != col && (column[c] >> row & 1)) {
                column[c] ^= column[col];
                made_of[c] ^= made_of[col];
            }
        ++col;
    }
    for (int row = 0; row < 32; ++row)  // column[row] is now bit row alone
        if (target >> row & 1)
            x ^= made_of[row];
    for (int i = 0; i < 4; ++i)
        data[at + i] = static_cast<char>(x >> (8 * i));
    ASSERT_EQ(crc32(0, data.data(), data.size()), want);
}

// The image with one bit of the slot's component flipped and four bytes after it set so that
// the CRC-32 of the header still holds: only the signed hash tells it from the real one.
std::string forged(const TestImage& image, int slot)
{
    std::string bytes = image.bytes();
    const ComponentEntry& e = image.header.entries[slot];
    std::string data = bytes.substr(e.offset, e.size);
    flip(data, 5);
    forge_crc(data, 8, e.crc32);
    return bytes.replace(e.offset, e.size, data);
}

TEST_F(SignedInstall, TamperedImagesAreRefusedBeforeAnyWrite)
{
    TestImage by_other = image;
    sign_image(by_other, other, 5, scratch.path);
    TestImage unsigned_image = image;
    memset(unsigned_image.header.reserved, 0, sizeof unsigned_image.header.reserved);
    TestImage older = image;
    sign_image(older, owner, 2, scratch.path);

    const std::string good = image.bytes();
    const size_t ker = 80 * SLOT_KER;  // the kernel's entry
    auto flipped = [&](size_t at) {
        std::string b = good;
        flip(b, at);
        return b;
    };
    auto component = [&](int slot) { return flipped(image.entry(slot).offset + image.entry(slot).size / 2); };
    struct Case {
        const char* name;
        std::string bytes;
        int32_t code;
        std::string key_file = "";  // a file put beside the owner's key
        bool install_only = false;  // a component that -a does not use
        bool tool_unpacked = false;   // refused at a flash job, after the (signed) tool went in place
        bool after_gate = false;      // refused after the gate, which may store the identity
    };
    std::vector<Case> cases{
        {"entry offset", flipped(ker + 0), UPFW_BAD_SIGNATURE},
        {"entry size", flipped(ker + 4 + 1), UPFW_BAD_SIGNATURE},
        {"entry version", flipped(ker + 8), UPFW_BAD_SIGNATURE},
        {"entry addr", flipped(ker + 12), UPFW_BAD_SIGNATURE},
        {"entry flag", flipped(ker + 16), UPFW_BAD_SIGNATURE},
        {"entry date", flipped(ker + 20), UPFW_BAD_SIGNATURE},
        {"entry name", flipped(ker + 24), UPFW_BAD_SIGNATURE},
        {"entry crc32", flipped(ker + 76), UPFW_BAD_SIGNATURE},
        {"AI mask", flipped(480), UPFW_BAD_SIGNATURE},
        {"reserved byte after the manifest", flipped(2047), UPFW_BAD_SIGNATURE},
        {"manifest magic", flipped(MANIFEST_AT), UPFW_NOT_SIGNED},
        {"manifest format", flipped(MANIFEST_AT + 8), UPFW_BAD_SIGNATURE},
        {"manifest counter", flipped(MANIFEST_AT + 12), UPFW_BAD_SIGNATURE},
        {"manifest key id", flipped(MANIFEST_AT + 16), UPFW_UNKNOWN_KEY},
        {"manifest digest", flipped(MANIFEST_AT + 24 + 32 * SLOT_FS), UPFW_BAD_SIGNATURE},
        {"signature r", flipped(MANIFEST_AT + 216), UPFW_BAD_SIGNATURE},
        {"signature s", flipped(MANIFEST_AT + 216 + 63), UPFW_BAD_SIGNATURE},
        // A signed install checks the CRCs before the gate.
        {"boot loader", component(SLOT_BLD), UPFW_CRC_MISMATCH, "", true},
        {"kernel", component(SLOT_KER), UPFW_CRC_MISMATCH, "", true},
        {"root filesystem", component(SLOT_FS), UPFW_CRC_MISMATCH, "", true},
        {"tool", component(SLOT_TOOL), UPFW_CRC_MISMATCH, "", true},
        // Its CRC-32 kept: the boot loader is hashed in memory before its erase, the tool as it
        // is unpacked, which comes before any flash job (both after the gate).
        {"boot loader, CRC-32 kept", forged(image, SLOT_BLD), UPFW_HASH_MISMATCH, "", true, true, true},
        {"tool, CRC-32 kept", forged(image, SLOT_TOOL), UPFW_HASH_MISMATCH, "", true, false, true},
        {"signed by a key not installed", by_other.bytes(), UPFW_UNKNOWN_KEY},
        {"unsigned", unsigned_image.bytes(), UPFW_NOT_SIGNED},
        {"counter below the camera's", older.bytes(), UPFW_ROLLBACK},
        {"manifest cut short", [&] {
             std::string b = good;
             std::fill(b.begin() + MANIFEST_AT + 24, b.begin() + 2048, '\0');
             return b;
         }(),
         UPFW_BAD_SIGNATURE},
        {"a key file that is no key", good, UPFW_KEY_UNREADABLE, "-----BEGIN PUBLIC KEY-----\nnot base64\n"},
    };
    // Everything refused before the gate writes nothing even on a camera whose identity the gate
    // would store; the rest, once it is stored.
    for (const bool identity : {false, true}) {
        if (identity)
            store_identity();
        for (const Case& c : cases) {
            if (c.after_gate != identity)
                continue;
            SCOPED_TRACE(c.name);
            put(c.bytes);
            if (!c.key_file.empty())
                camera.set_file("etc/update/keys/broken.pem", c.key_file);
            fresh();
            const std::string untouched = flash_files();
            const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
            for (const char* option : {"-u", "-a"}) {
                if (c.install_only && option[1] == 'a')
                    continue;
                SCOPED_TRACE(option);
                const qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim"), {option}, cam);
                EXPECT_EQ(r.status, c.code & 0xFF) << r.err;
                const std::string code = std::to_string(c.code) + "\n";
                EXPECT_EQ(result_log().substr(0, code.size()), code) << r.err;
                EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
                EXPECT_TRUE(flash_files() == untouched);
                EXPECT_EQ(qvtest::file_exists(cam + "/mnt/nand/fyi2/FYI_config.bin"), c.tool_unpacked);
            }
        }
    }
}

TEST_F(SignedInstall, RefusalsSayWhatAndWhy)
{
    TestImage by_other = image;
    sign_image(by_other, other, 5, scratch.path);
    put(by_other.bytes());
    const qvtest::RunResult r = install();
    const auto id = key_id_text(test_key_id(other));
    EXPECT_EQ(r.err, std::string("Error: \"/dev/shm/updateFM.bin\" is signed by key ") + id.data() +
                         ", which this camera does not hold\nimage signed by an unknown key!\n");
    EXPECT_TRUE(result_log() == log_bytes(UPFW_UNKNOWN_KEY, "image signed by an unknown key!\n"));

    // A counter that is no number lets no image pass, not even one with the highest counter.
    set_counter(tpl, "3x");
    TestImage newest = image;
    sign_image(newest, owner, UINT32_MAX, scratch.path);
    put(newest.bytes());
    const qvtest::RunResult damaged = install();
    EXPECT_EQ(damaged.err, "Error: security_counter in the environment is not a number: no image is newer\n"
                           "image security counter below the camera's!\n");
    EXPECT_EQ(damaged.status, UPFW_ROLLBACK & 0xFF);
}

// The camera's counter rises when the release confirms itself, not at the switch: until then the
// release before it stays a legitimate way back.
TEST_F(SignedInstall, EitherInstalledKeyInstallsAndTheCounterRisesWithTheConfirmation)
{
    fs::copy_file(other.public_pem, keys + "/other.pem");
    TestImage by_other = image;
    sign_image(by_other, other, 9, scratch.path);
    for (const TestImage* signed_image : {&image, &by_other}) {
        put(signed_image->bytes());
        const qvtest::RunResult r = install();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(counter_of(cam), "3");
        EXPECT_TRUE(boots_new(boot()));
    }
    EXPECT_EQ(counter_of(cam), "3");
    EXPECT_EQ(variable_of(cam, "bank2_security_counter"), "9");
    const qvtest::RunResult confirmed = update_here({"--confirm"});
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_EQ(confirmed.out, "Release 1.7.0.80 in bank 2 confirmed\n");
    EXPECT_EQ(counter_of(cam), "9");

    // The owner's key removed: its images are refused.
    fs::remove(keys + "/owner.pem");
    put(image.bytes());
    EXPECT_EQ(install().status, UPFW_UNKNOWN_KEY & 0xFF);
    EXPECT_EQ(counter_of(cam), "3");

    // An image with the camera's own counter installs and leaves it as it is.
    sign_image(by_other, other, 3, scratch.path);
    put(by_other.bytes());
    EXPECT_EQ(install().status, 0);
    EXPECT_EQ(counter_of(cam), "3");
}

TEST_F(SignedInstall, WithoutKeysSignedAndUnsignedImagesInstallAsBefore)
{
    fs::remove_all(keys);
    camera = CameraTemplate();
    const qvtest::RunResult r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "update success!\n");
    EXPECT_TRUE(boots_new(boot()));
    EXPECT_EQ(counter_of(cam), "3");  // only a camera that checks signatures counts
}


std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Only no entry at all at the key folder's path lets unsigned images in. Every other state in
// which the folder holds no usable key (a link, whatever it leads to, something that is no
// folder, a folder that cannot be read or holds no *.pem file) refuses every image, signed or
// not, before anything is written, and says why; *.pem files are keys whatever their names start
// with, other files are no keys.
TEST_F(SignedInstall, KeyFolderStates)
{
    TestImage unsigned_image = image;
    memset(unsigned_image.header.reserved, 0, sizeof unsigned_image.header.reserved);
    const std::string refused = ": no image is accepted";
    const std::string not_signed = "Error: \"/dev/shm/updateFM.bin\" is not signed; this camera installs signed images "
                                   "only";
    struct Case {
        const char* name;
        std::function<void(const std::string& keys)> arrange;  // on the camera's folder, owner.pem in it
        std::string faults;
        int32_t unsigned_code, signed_code;
        std::string error;      // the refusal's line on stderr, for the unsigned image
        std::string verdict;    // the `signed  =` line of -l for the signed image
    };
    const std::string folder_refused = "not checked, the key folder is not usable";
    const std::vector<Case> cases{
        {"no entry", [](const std::string& k) { fs::remove_all(k); }, "", 0, 0, "", "not checked, no key installed"},
        {"dangling link",
         [](const std::string& k) {
             fs::remove_all(k);
             fs::create_symlink("keys.unmounted", k);
         },
         "", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE, "Error: /etc/update/keys is a link" + refused, folder_refused},
        {"link to a good folder",
         [](const std::string& k) {
             fs::rename(k, k + ".real");
             fs::create_directory_symlink("keys.real", k);
         },
         "", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE, "Error: /etc/update/keys is a link" + refused, folder_refused},
        {"dangling link above the folder",
         [](const std::string& k) {
             const std::string parent = fs::path(k).parent_path();
             fs::remove_all(parent);
             fs::create_symlink("update.unmounted", parent);
         },
         "", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE,
         "Error: /etc/update/keys lies behind a link that leads nowhere" + refused, folder_refused},
        {"empty folder", [](const std::string& k) { fs::remove(k + "/owner.pem"); }, "", UPFW_KEY_UNREADABLE,
         UPFW_KEY_UNREADABLE, "Error: /etc/update/keys holds no key file (*.pem)" + refused, folder_refused},
        {"only key named .owner.pem", [](const std::string& k) { fs::rename(k + "/owner.pem", k + "/.owner.pem"); },
         "", UPFW_NOT_SIGNED, 0, not_signed, "valid"},
        {"notes.txt beside the key", [](const std::string& k) { qvtest::write_file(k + "/notes.txt", "new key due\n"); },
         "", UPFW_NOT_SIGNED, 0, not_signed, "valid"},
        {"the key saved as owner.pem.bak beside it",
         [](const std::string& k) { fs::copy_file(k + "/owner.pem", k + "/owner.pem.bak"); }, "", UPFW_NOT_SIGNED, 0,
         not_signed, "valid"},
        {"only notes.txt (the key under another name)",
         [](const std::string& k) { fs::rename(k + "/owner.pem", k + "/notes.txt"); }, "", UPFW_KEY_UNREADABLE,
         UPFW_KEY_UNREADABLE, "Error: /etc/update/keys holds no key file (*.pem)" + refused, folder_refused},
        {"not a folder",
         [](const std::string& k) {
             const std::string key = qvtest::read_file(k + "/owner.pem");
             fs::remove_all(k);
             qvtest::write_file(k, key);
         },
         "", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE, "Error: /etc/update/keys is not a folder" + refused,
         folder_refused},
        {"opendir fails", [](const std::string&) {}, "fail opendir /etc/update/keys 1+ EACCES\n", UPFW_KEY_UNREADABLE,
         UPFW_KEY_UNREADABLE, "Error: /etc/update/keys cannot be opened (Permission denied)" + refused,
         folder_refused},
        {"lstat fails with EIO", [](const std::string&) {}, "fail lstat /etc/update/keys 1+ EIO\n",
         UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE,
         "Error: /etc/update/keys cannot be looked at (Input/output error)" + refused, folder_refused},
        {"key file with CRLF line ends",
         [](const std::string& k) { qvtest::write_file(k + "/owner.pem", crlf(qvtest::read_file(k + "/owner.pem"))); },
         "", UPFW_NOT_SIGNED, 0, not_signed, "valid"},
        // A stray *.pem beside the key stops every install: the line says what to do about it.
        {"the signer's private key saved beside the key",
         [](const std::string& k) { qvtest::write_file(k + "/owner-private.pem", "-----BEGIN EC PRIVATE KEY-----\n"); },
         "", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE,
         "Error: key file \"/etc/update/keys/owner-private.pem\" holds no P-256 public key: replace it with a "
         "public key (openssl ec -pubout) or remove it; until then no image is accepted",
         "not checked, a key file is unreadable"},
        {"a key file that cannot be opened", [](const std::string&) {},
         "fail open /etc/update/keys/owner.pem 1+ EACCES\n", UPFW_KEY_UNREADABLE, UPFW_KEY_UNREADABLE,
         "Error: key file \"/etc/update/keys/owner.pem\": Permission denied: make it readable or remove it; until "
         "then no image is accepted",
         "not checked, a key file is unreadable"},
    };
    const std::string keys_here = cam + "/etc/update/keys";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const TestImage* candidate : {&unsigned_image, &image}) {
            const bool is_signed = candidate == &image;
            SCOPED_TRACE(is_signed ? "signed" : "unsigned");
            const int32_t code = is_signed ? c.signed_code : c.unsigned_code;
            put(candidate->bytes());
            fresh();
            c.arrange(keys_here);
            if (!c.faults.empty())
                qvtest::write_file(cam + "/sim/faults", c.faults);
            const std::string untouched = flash_files();
            const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
            const qvtest::RunResult r = update_here({"-u"});
            EXPECT_EQ(r.status, code & 0xFF) << r.err;
            if (code == 0) {
                EXPECT_EQ(r.err, "update success!\n");
                EXPECT_TRUE(boots_new(boot()));
                continue;
            }
            const std::string message =
                code == UPFW_NOT_SIGNED ? "image not signed, a key is installed!\n" : "key folder or key file unusable!\n";
            if (!is_signed) {
                EXPECT_EQ(r.err, c.error + "\n" + message);
            }
            EXPECT_TRUE(result_log() == log_bytes(code, message)) << result_log().substr(0, 40);
            EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
            EXPECT_TRUE(flash_files() == untouched);
            EXPECT_FALSE(qvtest::file_exists(cam + "/mnt/nand/fyi2/FYI_config.bin"));
        }

        // The listing refuses nothing and says whether the signature was checked.
        put(image.bytes());
        fresh();
        c.arrange(keys_here);
        if (!c.faults.empty())
            qvtest::write_file(cam + "/sim/faults", c.faults);
        const qvtest::RunResult listed = update_here({"-l"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\nsigned  = " + c.verdict + "\n"), std::string::npos) << listed.out;
    }
}

// A program built with a key takes that key's images alone: the camera's key folder, there or
// not, whatever it holds, changes nothing.
TEST_F(SignedInstall, AProgramWithAnEmbeddedKeyIgnoresTheKeyFolder)
{
    const TestKey embedded{QV_EMBEDDED_TEST_KEY "/key.pem", QV_EMBEDDED_TEST_KEY "/pub.pem"};
    TestImage by_embedded = image;
    sign_image(by_embedded, embedded, 5, scratch.path);
    TestImage unsigned_image = image;
    memset(unsigned_image.header.reserved, 0, sizeof unsigned_image.header.reserved);
    const auto no_folder = [](const std::string& k) { fs::remove_all(k); };
    const auto as_is = [](const std::string&) {};  // the owner's key in it
    struct Case {
        const char* name;
        std::function<void(const std::string& keys)> arrange;
        const TestImage* candidate;
        int32_t code;
        std::string verdict;
    };
    const std::vector<Case> cases{
        {"no key folder, unsigned", no_folder, &unsigned_image, UPFW_NOT_SIGNED, ""},
        {"no key folder, signed by the embedded key", no_folder, &by_embedded, 0, "valid"},
        {"signed by the key in the folder", as_is, &image, UPFW_UNKNOWN_KEY, "not valid here, key not installed"},
        {"unsigned, the folder holding a key", as_is, &unsigned_image, UPFW_NOT_SIGNED, ""},
        {"signed by the embedded key, the folder a dangling link",
         [](const std::string& k) {
             fs::remove_all(k);
             fs::create_symlink("keys.unmounted", k);
         },
         &by_embedded, 0, "valid"},
        {"signed by the embedded key, the folder holding no key",
         [](const std::string& k) { qvtest::write_file(k + "/owner.pem", "no key\n"); }, &by_embedded, 0, "valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.candidate->bytes());
        fresh();
        c.arrange(cam + "/etc/update/keys");
        const std::string untouched = flash_files();
        const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
        const qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim-embedded"), {"-u"}, cam);
        expect_installed_or_refused(r, c.code, untouched);
        if (c.code != 0) {
            EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
        }
        if (!c.verdict.empty()) {
            fresh();
            c.arrange(cam + "/etc/update/keys");
            const qvtest::RunResult listed = qvtest::run(qvtest::bin("update-sim-embedded"), {"-l"}, cam);
            EXPECT_NE(listed.out.find("\nsigned  = " + c.verdict + "\n"), std::string::npos) << listed.out;
        }
    }
}

// A program built to require signatures, without keys of its own: the camera's key folder must
// hold keys, and no folder at all refuses every image too.
TEST_F(SignedInstall, AProgramBuiltToRequireSignaturesNeedsTheKeyFolder)
{
    TestImage unsigned_image = image;
    memset(unsigned_image.header.reserved, 0, sizeof unsigned_image.header.reserved);
    const auto no_folder = [](const std::string& k) { fs::remove_all(k); };
    const auto as_is = [](const std::string&) {};  // the owner's key in it
    const std::string missing = "Error: /etc/update/keys does not exist, and this program installs signed images "
                                "only: no image is accepted\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& keys)> arrange;
        const TestImage* candidate;
        int32_t code;
        std::string error;  // the run's first line on stderr
    };
    const std::vector<Case> cases{
        {"no key folder, unsigned", no_folder, &unsigned_image, UPFW_KEY_UNREADABLE, missing},
        {"no key folder, signed", no_folder, &image, UPFW_KEY_UNREADABLE, missing},
        {"the owner's key, signed by it", as_is, &image, 0, ""},
        {"the owner's key, unsigned", as_is, &unsigned_image, UPFW_NOT_SIGNED,
         "Error: \"/dev/shm/updateFM.bin\" is not signed; this camera installs signed images only\n"},
        {"empty folder, signed", [](const std::string& k) { fs::remove(k + "/owner.pem"); }, &image,
         UPFW_KEY_UNREADABLE, "Error: /etc/update/keys holds no key file (*.pem): no image is accepted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.candidate->bytes());
        fresh();
        c.arrange(cam + "/etc/update/keys");
        const std::string untouched = flash_files();
        const qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim-required"), {"-u"}, cam);
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
        expect_installed_or_refused(r, c.code, untouched);
    }
}

// Bank 2 holds a release of counter 9, recorded as an install records it; the image's is 5.
// Whatever cut or failed save ends the install, a switch to bank 2 and its confirmation give
// the camera the counter of the release that bank 2 then starts, never the other one's.
class CounterRecord : public SignedInstall {
protected:
    void SetUp() override
    {
        SignedInstall::SetUp();
        qvtest::install_second_bank(tpl);
        env_in(tpl, [] {
            ASSERT_GE(env_store_set("bank2_security_counter", "9"), 0);
            ASSERT_GE(env_store_set("bank2_counter_release", "2:1.7.0.73"), 0);
        });
        camera = CameraTemplate();
        fs::remove_all(cam);  // a restore puts back only what runs changed
        fresh();
    }

    bool bank2_sized()
    {
        PartitionTable table{};
        env_in(cam, [&] { ASSERT_EQ(flprog_get_part_table(&table), 0); });
        return table.records[4].size != 0 && table.records[6].size != 0;
    }

    // -S 2 (refused during bank 2's own trial, which then goes on), a boot, and --confirm when
    // bank 2 started: the camera's counter is that of what started.
    void switch_confirm_and_expect_its_counter(const std::string& when)
    {
        SCOPED_TRACE(when);
        fs::remove(cam + "/sim/faults");
        if (!bank2_sized()) {
            EXPECT_NE(update_here({"-S", "2"}).status, 0);
            return;
        }
        update_here({"-S", "2"});
        const Boot b = boot();
        ASSERT_EQ(b.bank, "2") << b.text;
        const qvtest::RunResult confirmed = update_here({"--confirm"});
        EXPECT_EQ(confirmed.status, 0) << confirmed.err;
        EXPECT_EQ(counter_of(cam), b.kernel_crc == image.entry(SLOT_KER).crc32 ? "5" : "9") << confirmed.out;
    }
};

TEST_F(CounterRecord, NoCutLeavesTheBanksRecordsWithAnotherReleasesCounter)
{
    long cut = 1;
    for (;; ++cut) {
        const qvtest::RunResult r = install("powercut " + std::to_string(cut) + "\n");
        if (r.status != 137) {
            EXPECT_EQ(r.status, 0) << r.err;
            break;
        }
        switch_confirm_and_expect_its_counter("cut " + std::to_string(cut));
    }
    EXPECT_GT(cut, 100);
}

TEST_F(CounterRecord, ASwitchingSaveThatFailsLeavesTheNewReleasesCounter)
{
    // The boot texts' save fails: env2's write refused once its erase began, env1 left as it was.
    qvtest::RunResult r;
    for (int write = 1; write < 12 && r.status != UPFW_BOOT_ARGS_NOT_SAVED; ++write)
        r = install("fail write /dev/mtd2 " + std::to_string(write) + " EIO\n");
    ASSERT_EQ(r.status, UPFW_BOOT_ARGS_NOT_SAVED) << r.err;
    ASSERT_TRUE(bank2_sized());
    switch_confirm_and_expect_its_counter("failed switching save");
}

// A release that fell back leaves no counter behind once the fallback is acknowledged.
TEST_F(CounterRecord, TheAcknowledgedFallbackTakesTheFailedReleasesCounterRecord)
{
    ASSERT_EQ(install().status, 0);
    for (int i = 0; i < 4; ++i)
        boot();
    ASSERT_EQ(update_here({"--confirm"}).status, 0);
    EXPECT_EQ(variable_of(cam, "bank2_security_counter"), "<none>");
    EXPECT_EQ(variable_of(cam, "bank2_counter_release"), "<none>");
    EXPECT_EQ(counter_of(cam), "3");
}

// A counter recorded for another release than the one on trial raises nothing, and says so.
TEST_F(CounterRecord, AConfirmationIgnoresACounterOfAnotherRelease)
{
    ASSERT_EQ(update_here({"-S", "2"}).status, 0);
    env_in(cam, [] { ASSERT_GE(env_store_set("bank2_counter_release", "2:1.7.0.80"), 0); });
    ASSERT_EQ(boot().bank, "2");
    const qvtest::RunResult r = update_here({"--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The security counter recorded for bank 2 is not release 1.7.0.73's: the camera's stays\n"
                     "Release 1.7.0.73 in bank 2 confirmed\n");
    EXPECT_EQ(counter_of(cam), "3");
}

// Kernel or root filesystem bytes that keep the header's CRC-32 but not the signed SHA-256,
// in the image from the start or written into it in place while the partition is erased: they
// reach the other bank's flash, pass the read-back CRC check, and are never switched to; their
// record is not stored and the counter does not rise.
TEST_F(SignedInstall, ForgedKernelOrRootFilesystemIsNeverSwitchedTo)
{
    // Bank 2 holds a release before: its old records must not vouch for what the run wrote.
    qvtest::install_second_bank(tpl);
    struct Case {
        const char* name;
        int slot;
        bool rewritten;  // else the image holds them from the start
        const char* partition;
    };
    for (const Case& c : {Case{"kernel", SLOT_KER, false, "ker2"}, Case{"root filesystem", SLOT_FS, false, "fs2"},
                          Case{"root filesystem rewritten during the write", SLOT_FS, true, "fs2"}}) {
        SCOPED_TRACE(c.name);
        const std::string bad = forged(image, c.slot);
        put(c.rewritten ? image.bytes() : bad);
        const std::string erase = std::string("/usr/sbin/flash_erase /dev/mtd") + (c.slot == SLOT_KER ? "4" : "6") + " 0 0";
        const qvtest::RunResult r = install("", [&](const std::string& command) {
            if (c.rewritten && command == erase)
                qvtest::write_file(cam + "/dev/shm/updateFM.bin", bad);
        });
        EXPECT_EQ(r.status, UPFW_HASH_MISMATCH & 0xFF);
        EXPECT_NE(r.err.find(std::string("Error: ") + c.partition + " does not match its signed SHA-256\n"),
                  std::string::npos)
            << r.err;
        const ComponentEntry& e = image.entry(c.slot);
        EXPECT_TRUE(qvtest::read_file(cam + "/dev/mtd" + (c.slot == SLOT_KER ? "4" : "6")).substr(0, e.size) ==
                    bad.substr(e.offset, e.size));
        EXPECT_EQ(counter_of(cam), "3");
        // The forged part's record is empty (a kernel checked before it has its new one): no
        // switch starts the unsigned bytes, --status shows the bank so.
        EXPECT_EQ(variable_of(cam, c.partition),
                  std::string("name:") + c.partition + "\tver:0x00000000\tsize:0\tdate:0x00000000 ");
        const qvtest::RunResult status = update_here({"--status"});
        EXPECT_NE(status.out.find(std::string("\"") + (c.slot == SLOT_KER ? "kernel" : "rootfs") + "\": {\"name\": \"" +
                                  c.partition + "\", \"version\": \"0.0.0.0\", \"size\": 0,"),
                  std::string::npos)
            << status.out;
        const qvtest::RunResult back = update_here({"-S", "2"});
        EXPECT_EQ(back.status, 255);
        EXPECT_EQ(back.err.rfind("Error: bank 2 is not installed", 0), 0u) << back.err;
        EXPECT_TRUE(boots_old(boot()));
    }
}

// Where the camera's kernel has a SHA-256 faster than its generic one (simulated here), the
// components are hashed by it; one that fails halfway refuses the release with a line and a code
// of its own and switches nothing. Without the kernel's sockets, or with its generic driver only,
// BearSSL hashes: a kernel that would fail is never asked.
TEST_F(SignedInstall, TheKernelsHashWhereItIsFasterAndAFailureHalfwaySwitchesNothing)
{
    const std::string faster = "name         : sha256\ndriver       : sha256-neon\npriority     : 250\n"
                               "selftest     : passed\ninternal     : no\ntype         : shash\n\n";
    struct Case {
        const char* name;
        bool sockets, faster;
        const char* faults;
        int32_t code;
        const char* line;
    };
    for (const Case& c : {Case{"the kernel's", true, true, "", 0, ""},
                          Case{"the kernel's failing halfway", true, true, "fail send AF_ALG 3 EIO\n", UPFW_HASH_FAILED,
                               "Error: the kernel's SHA-256 (sha256-neon) failed on ker2: Input/output error\n"},
                          Case{"no sockets", false, true, "fail send AF_ALG 1+ EIO\n", 0, ""},
                          Case{"the generic driver only", true, false, "fail send AF_ALG 1+ EIO\n", 0, ""}}) {
        SCOPED_TRACE(c.name);
        camera = CameraTemplate();
        ASSERT_TRUE(camera.load(tpl));
        if (c.sockets)
            camera.set_file("sim/af_alg", "");
        if (c.faster)
            camera.set_file("proc/crypto", *camera.file("proc/crypto") + faster);
        const qvtest::RunResult r = install(c.faults);
        EXPECT_EQ(r.status, c.code & 0xFF) << r.err;
        if (c.code == 0) {
            EXPECT_TRUE(boots_new(boot()));
        } else {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
            EXPECT_EQ(result_log(), log_bytes(c.code, "kernel hash failed!\n"));
            EXPECT_TRUE(boots_old(boot()));
        }
    }
}

TEST_F(SignedInstall, AnalysisUnpacksOnlyASignedProgram)
{
    TestImage with_program = image;
    with_program.add(SLOT_CMD, pattern(3 * PAGE, 41));
    sign_image(with_program, owner, 5, scratch.path);
    const std::string program = cam + "/dev/shm/update";

    put(with_program.bytes());
    fresh();
    EXPECT_EQ(qvtest::run(qvtest::bin("update-sim"), {"-a"}, cam).status, 0);
    EXPECT_TRUE(qvtest::read_file(program) == pattern(3 * PAGE, 41));

    // Bytes whose CRC-32 is right but not their signed hash: the CRC check alone would pass them.
    put(forged(with_program, SLOT_CMD));
    fresh();
    const qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim"), {"-a"}, cam);
    EXPECT_EQ(r.status, UPFW_HASH_MISMATCH & 0xFF);
    EXPECT_NE(r.err.find("Error: unpacked cmd does not match its signed SHA-256\n"), std::string::npos) << r.err;
    EXPECT_FALSE(qvtest::file_exists(program));
    EXPECT_FALSE(qvtest::file_exists(program + ".new"));
}

TEST_F(SignedInstall, PowerCutAtEveryFlashMutationOfASignedInstall)
{
    PowerCutSweep sweep;
    ASSERT_EQ(sweep_of({"-u"}, sweep), 0);
    EXPECT_EQ(sweep.status, 0);
    EXPECT_EQ(sweep.count(CutOutcome::broken), 0);
    EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
    EXPECT_EQ(sweep.outcome.back(), CutOutcome::new_bank);
    printf("signed install power cut points: %ld total (%ld installs run), %ld old bank, %ld new bank, %ld while "
           "uboot is rewritten, %ld broken, %ld mixed\n",
           sweep.mutations, sweep.runs, sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank),
           sweep.count(CutOutcome::uboot_half), sweep.count(CutOutcome::broken),
           sweep.count(CutOutcome::mixed_banks));
}

}  // namespace

// With the environment not read from flash (both copies damaged, or neither device opens), the
// camera's counter is unknown, never 0: an image below the counter it had is refused before
// anything else, as any signed image then.
TEST_F(SignedInstall, AnUnreadableEnvironmentLetsNoSignedImagePass)
{
    TestImage older = image;
    sign_image(older, owner, 2, scratch.path);  // below the camera's 3
    struct Case {
        const char* name;
        bool damage_copies;
        std::string faults;
    };
    for (const Case& c : {Case{"both copies damaged", true, ""},
                          Case{"neither device opens", false, "fail open /dev/mtd1 1+ EIO\nfail open /dev/mtd2 1+ EIO\n"}}) {
        SCOPED_TRACE(c.name);
        put(older.bytes());
        if (c.damage_copies) {
            for (const char* dev : {"dev/mtd1", "dev/mtd2"}) {
                std::string bytes = *camera.file(dev);
                bytes[0] = static_cast<char>(bytes[0] ^ 0xFF);
                camera.set_file(dev, bytes);
            }
        }
        fresh();
        const std::string untouched = flash_files();
        const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
        if (!c.faults.empty())
            qvtest::write_file(cam + "/sim/faults", c.faults);
        const qvtest::RunResult r = update_here({"-u"});
        EXPECT_EQ(r.status, UPFW_ROLLBACK & 0xFF);
        EXPECT_NE(r.err.find("Error: the environment was not read from flash, so the camera's security counter is "
                             "unknown: no image is newer\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(result_log(), log_bytes(UPFW_ROLLBACK, "image security counter below the camera's!\n"));
        EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
        EXPECT_TRUE(flash_files() == untouched);
    }
}

// -a unpacks by the header whose signature was checked: a header that differs when it is read
// again (here with no pin on the file, as if it had changed unseen) unpacks nothing.
TEST_F(SignedInstall, AnalysisUnpacksByTheHeaderWhoseSignatureWasChecked)
{
    TestImage with_program = image;
    with_program.add(SLOT_CMD, pattern(3 * PAGE, 41));
    sign_image(with_program, owner, 5, scratch.path);
    put(with_program.bytes());
    fresh();
    setenv("CAMSIM_ROOT", cam.c_str(), 1);
    sim_reset();
    const uint32_t counter = 3;
    ASSERT_EQ(capture([&] { return image_signature_check("/dev/shm/updateFM.bin", &counter); }).rc, 0);
    std::string changed = with_program.bytes();
    changed[1500] = 1;  // a reserved byte of the header, which the signature covers
    qvtest::write_file(cam + "/dev/shm/updateFM.bin", changed);
    const Output r = capture([&] { return image_analysis("/dev/shm/updateFM.bin"); });
    // The check's verdict lives on in this process: a camera without keys clears it for the
    // tests that run after this one.
    fs::remove_all(cam + "/etc/update/keys");
    EXPECT_EQ(capture([&] { return image_signature_check("/dev/shm/updateFM.bin", &counter); }).rc, 0);
    unsetenv("CAMSIM_ROOT");
    sim_reset();
    EXPECT_EQ(r.rc, UPFW_BAD_SIGNATURE);
    EXPECT_NE(r.err.find("Error: the header of \"/dev/shm/updateFM.bin\" changed since its signature was checked\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(qvtest::file_exists(cam + "/dev/shm/update"));
}
