// The release script on this build: the archive it makes from the install step is one the
// updater accepts and unpacks into an install tree's version folder, and its signing refuses
// key files that others can read or that lie in the repository.

#include "ArchiveFixtures.h"

#include <OstralAdmin/Platform/Linux/UpdateArchive.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ostral::updatetest {
namespace {

// Result of one shell command. exitCode stays -1 when spawning fails or the command does not exit
// normally, and output holds stdout and stderr together.
struct Ran {
    int exitCode = -1;
    std::string output;
};

Ran sh(const std::string& command) {
    gchar* out = nullptr;
    gint status = 0;
    Ran ran;
    // Sending stderr into stdout lets the tests search the script's error messages in output.
    const std::string line = command + " 2>&1";
    const gchar* argv[] = {"sh", "-c", line.c_str(), nullptr};
    // G_SPAWN_SEARCH_PATH finds sh on PATH. g_spawn_sync waits for the command to finish and
    // collects its output into out.
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, &out, nullptr, &status, nullptr)) {
        ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ran.output = out != nullptr ? out : "";
    g_free(out);
    return ran;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string shellWord(const fs::path& path) {
    // Single quotes make the shell take the path as one word, without expanding anything in it.
    return "'" + path.string() + "'";
}

TEST(ReleaseArchive, TheSignedArchiveOfTheInstallStepIsOneTheUpdaterInstalls) {
    Scratch scratch;
    const fs::path key = scratch / "release.pem";
    // openssl writes an Ed25519 private key in PEM form. The key is then narrowed to owner-only
    // access, because the script refuses keys that others can read.
    ASSERT_EQ(sh("openssl genpkey -algorithm ed25519 -out " + shellWord(key)).exitCode, 0);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // OSTRAL_SOURCE_DIR, OSTRAL_BINARY_DIR and OSTRAL_VERSION are macros the test is compiled
    // with, so it runs this checkout's script against this build.
    const std::string script = std::string(OSTRAL_SOURCE_DIR) + "/scripts/release-archive";
    const fs::path out = scratch / "out";

    const Ran made = sh(shellWord(script) + " " + shellWord(OSTRAL_BINARY_DIR) + " " +
                        shellWord(out) + " --key " + shellWord(key));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const fs::path archive = out / ("ostral-admin-" OSTRAL_VERSION ".tar.gz");
    ASSERT_TRUE(fs::exists(archive)) << made.output;
    // The script's output must carry the edSignature attribute for the feed and must never contain
    // the private key's PEM header.
    EXPECT_NE(made.output.find("sparkle:edSignature="), std::string::npos) << made.output;
    EXPECT_EQ(made.output.find("PRIVATE KEY"), std::string::npos) << "the key was printed";

    // The updater's own checks: the signature under the key's public half, then the unpacking.
    const Ran publicKey = sh("openssl pkey -in " + shellWord(key) +
                             " -pubout -outform DER | tail -c 32 | base64 -w0");
    gsize keyLength = 0;
    g_autofree guchar* publicBytes = g_base64_decode(publicKey.output.c_str(), &keyLength);
    // The .sig file next to the archive holds the signature in base64; it is decoded here to raw
    // bytes.
    std::string signatureText = contents(out / ("ostral-admin-" OSTRAL_VERSION ".tar.gz.sig"));
    gsize signatureLength = 0;
    g_autofree guchar* signature = g_base64_decode(signatureText.c_str(), &signatureLength);
    // verify also takes the expected length, here the file's real size, and returns nullopt when
    // the signature matches.
    EXPECT_EQ(UpdateArchive::verify(
                  archive, fs::file_size(archive),
                  std::string_view(reinterpret_cast<const char*>(signature), signatureLength),
                  std::string_view(reinterpret_cast<const char*>(publicBytes), keyLength)),
              std::nullopt);
    const fs::path version = scratch / ("versions/" OSTRAL_VERSION);
    // Only the parent is created beforehand, as for an install tree's versions folder.
    fs::create_directories(version.parent_path());
    ASSERT_EQ(UpdateArchive::unpack(archive, version), std::nullopt);
    EXPECT_TRUE(fs::exists(version / "bin/ostral-admin"));
    EXPECT_TRUE(fs::exists(version / "lib/ostral-admin/web-extensions/libostral-web-extension.so"));
    EXPECT_TRUE(fs::exists(version / "share/ostral-admin/icons/ostral-calls.svg"));
    EXPECT_FALSE(fs::exists(version / "etc")) << "the system's files are not the user's";
    // Running the unpacked program shows that the archive kept its execute bit and that the
    // program reports this build's version.
    EXPECT_EQ(sh(shellWord(version / "bin/ostral-admin") + " --version").output,
              "Ostral Admin " OSTRAL_VERSION "\n");

    // Keys that others can read, or that lie in the repository, are refused before any signing.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    const Ran readable = sh(shellWord(script) + " " + shellWord(OSTRAL_BINARY_DIR) + " " +
                            shellWord(scratch / "other") + " --key " + shellWord(key));
    EXPECT_NE(readable.exitCode, 0);
    EXPECT_NE(readable.output.find("readable by others"), std::string::npos) << readable.output;
    EXPECT_FALSE(fs::exists(scratch / "other"));
    // CMakeCache.txt lies in the build folder and serves as a key path inside the repository; the
    // script must refuse it whatever the file holds.
    const Ran inside = sh(shellWord(script) + " " + shellWord(OSTRAL_BINARY_DIR) + " " +
                          shellWord(scratch / "other") + " --key " +
                          shellWord(std::string(OSTRAL_BINARY_DIR) + "/CMakeCache.txt"));
    EXPECT_NE(inside.exitCode, 0);
    EXPECT_NE(inside.output.find("inside the repository"), std::string::npos) << inside.output;
}

} // namespace
} // namespace ostral::updatetest
