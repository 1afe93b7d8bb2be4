// The web process runs in the engine's sandbox: a mount namespace of its own in which the shell's
// files do not exist, while the bridge and the extension work as before.

#include "PortalWebFixture.h"

#include <unistd.h>

#include <fstream>

namespace ostral {
namespace {

// The process's parent, from /proc; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces, so read after its last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The web processes this test process started (through the sandbox's launcher, so they are its
// grandchildren or further down).
std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("WebKitWebProces", 0) != 0) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        for (pid_t ancestor = parentOf(pid); ancestor > 1; ancestor = parentOf(ancestor)) {
            if (ancestor == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

std::string mountNamespace(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error)
        .string();
}

TEST_F(PortalWebTest, TheWebProcessCannotSeeTheShellsFiles) {
    // Stands in for the session file and the shell's state: readable by the shell, next to the
    // folders the engine keeps its own data in.
    const std::filesystem::path secret =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")).parent_path() / "sandbox-secret";
    std::ofstream(secret) << "refresh-token";
    std::ofstream(scratch_ / "session.json") << "refresh-token";
    open();
    run("window.ostral.setActivePath('/loads'); true");
    ASSERT_TRUE(waitFor([&] { return commands_.size() == 1; })) << "the bridge stopped working";

    const std::vector<pid_t> processes = webProcesses();
    ASSERT_FALSE(processes.empty()) << "no web process found below this one";
    for (const pid_t pid : processes) {
        SCOPED_TRACE("web process " + std::to_string(pid));
        EXPECT_NE(mountNamespace(pid), mountNamespace(::getpid()));
        const std::filesystem::path root = "/proc/" + std::to_string(pid) + "/root";
        std::error_code error;
        // What the web process sees: our extension, and nothing of the shell's or the user's.
        EXPECT_TRUE(std::filesystem::exists(
            root /
                std::filesystem::path(PortalWebContext::defaultExtensionsDirectory())
                    .relative_path() /
                "libostral-web-extension.so",
            error))
            << error.message();
        EXPECT_FALSE(std::filesystem::exists(root / secret.relative_path(), error));
        EXPECT_TRUE(std::filesystem::exists(secret));
        EXPECT_FALSE(
            std::filesystem::exists(root / (scratch_ / "downloads").relative_path(), error))
            << "the downloads folder is the shell's to write, not the page's; the sandbox shows "
            << listing(root / scratch_.relative_path());
        // The engine's own data folder is lent to it; the shell's files beside it are not.
        EXPECT_FALSE(
            std::filesystem::exists(root / (scratch_ / "session.json").relative_path(), error));
    }
    std::filesystem::remove(secret);
}

} // namespace
} // namespace ostral
