/*
 * Manages the versions folder, the current link and the pending file under one root. stage unpacks
 * into a hidden staging folder, checks for an executable program and renames the result into
 * versions. promote swaps the current link with a rename and deletes the other versions.
 * markPending and takePendingStart keep a "version starts" line that counts trial starts of a
 * newer version until promote removes it or kTrialStarts is reached. Filesystem calls use
 * error_code overloads, and failures come back as reason strings.
 */
#include <OstralAdmin/Platform/Linux/InstallTree.h>
#include <OstralAdmin/Platform/Linux/UpdateArchive.h>
#include <OstralShellKit/ShellVersion.h>

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace ostral {

namespace fs = std::filesystem;

namespace {

// Only digits and dots are accepted, at most 64 characters, with no leading dot and no "..". So
// "1.2.10" passes, while "1..2", ".1" and "1.2-beta" fail, and a version can never be "." or "..".
bool isVersionText(const std::string& version) {
    return !version.empty() && version.size() <= 64 && version.front() != '.' &&
           version.find_first_not_of("0123456789.") == std::string::npos &&
           version.find("..") == std::string::npos;
}

} // namespace

InstallTree::InstallTree(fs::path root)
    : root_(std::move(root)) {}

InstallTree InstallTree::forUser() {
    return InstallTree(fs::path(g_get_user_data_dir()) / "ostral-admin");
}

fs::path InstallTree::versionFolder(const std::string& version) const {
    return root_ / "versions" / version;
}

fs::path InstallTree::executable(const std::string& version) const {
    return versionFolder(version) / "bin" / "ostral-admin";
}

std::optional<std::string> InstallTree::current() const {
    std::error_code error;
    const fs::path target = fs::read_symlink(root_ / "current", error);
    // Only a relative target "versions/<v>" counts; for example "versions/1.4" gives "1.4". An
    // absolute target reads as no current version.
    if (error || target.parent_path() != "versions") {
        return std::nullopt;
    }
    return target.filename().string();
}

std::optional<std::string> InstallTree::versionOf(const fs::path& program) const {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(program, error);
    const fs::path versions = fs::weakly_canonical(root_ / "versions", error);
    if (error) {
        return std::nullopt;
    }
    const fs::path relative = real.lexically_relative(versions);
    // Example: "<root>/versions/1.4/bin/ostral-admin" gives "1.4/bin/ostral-admin" and so "1.4"; a
    // program outside the tree gives a path starting with "..".
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
        return std::nullopt;
    }
    const std::string version = relative.begin()->string();
    return isVersionText(version) ? std::optional<std::string>(version) : std::nullopt;
}

std::optional<std::string> InstallTree::stage(const fs::path& archive,
                                              const std::string& version) const {
    if (!isVersionText(version)) {
        return "'" + version + "' is not a version";
    }
    // Refuses to replace the folder that current points at.
    if (current() == version) {
        return "version " + version + " is the current one already";
    }
    std::error_code error;
    fs::create_directories(root_ / "versions", error);
    if (error) {
        return "the versions folder cannot be made: " + error.message();
    }
    // The leading dot keeps this folder from passing isVersionText, so versionOf never reports it.
    // A leftover from an earlier failed stage is cleared first.
    const fs::path staging = root_ / "versions" / (".staging-" + version);
    fs::remove_all(staging, error);
    if (auto failure = UpdateArchive::unpack(archive, staging)) {
        return failure;
    }
    const fs::path program = staging / "bin" / "ostral-admin";
    // The program must be a regular file that this process may execute.
    if (!fs::is_regular_file(program) || ::access(program.c_str(), X_OK) != 0) {
        fs::remove_all(staging, error);
        return "the archive holds no program bin/ostral-admin";
    }
    const fs::path folder = versionFolder(version);
    // An older folder of the same version is cleared first, since renaming onto a non-empty
    // directory fails.
    fs::remove_all(folder, error);
    fs::rename(staging, folder, error);
    if (error) {
        const std::string reason = "the version cannot be put in place: " + error.message();
        fs::remove_all(staging, error);
        return reason;
    }
    return std::nullopt;
}

std::optional<std::string> InstallTree::promote(const std::string& version) const {
    if (!isVersionText(version) || !fs::is_directory(versionFolder(version))) {
        return "version " + version + " is not installed";
    }
    std::error_code error;
    // The process id in the name keeps two processes from sharing the temporary link.
    const fs::path link = root_ / ("current.new-" + std::to_string(::getpid()));
    fs::remove(link, error);
    // The relative target "versions/<v>" is the only form that current() accepts.
    fs::create_directory_symlink(fs::path("versions") / version, link, error);
    if (error) {
        return "the link cannot be made: " + error.message();
    }
    // rename(2) replaces the old link in one step: `current` is never missing.
    if (std::rename(link.c_str(), (root_ / "current").c_str()) != 0) {
        const std::string reason = "the link cannot be switched: " +
                                   std::error_code(errno, std::generic_category()).message();
        fs::remove(link, error);
        return reason;
    }
    // Promoting ends any trial that is still pending.
    fs::remove(root_ / "pending", error);
    // Every other entry goes, including leftover staging folders and the previous version. If the
    // folder cannot be listed, the loop does nothing.
    for (const auto& entry : fs::directory_iterator(root_ / "versions", error)) {
        if (entry.path().filename() != version) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    return std::nullopt;
}

std::optional<std::string> InstallTree::markPending(const std::string& version) const {
    // The program itself must exist, not just its folder.
    if (!isVersionText(version) || !fs::exists(executable(version))) {
        return "version " + version + " is not installed";
    }
    return writePending(version, 0);
}

std::optional<std::string> InstallTree::writePending(const std::string& version, int starts) const {
    // The line, for example "1.5 0\n", goes to a side file that is renamed over pending, so
    // readers see the old line or the new one.
    const fs::path part = root_ / "pending.part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << version << ' ' << starts << '\n';
        if (!out.flush()) {
            return "the pending update cannot be noted";
        }
    }
    std::error_code error;
    fs::rename(part, root_ / "pending", error);
    return error ? std::optional<std::string>("the pending update cannot be noted: " +
                                              error.message())
                 : std::nullopt;
}

std::optional<fs::path> InstallTree::takePendingStart(const std::string& running) const {
    std::ifstream in(root_ / "pending");
    std::string version;
    int starts = 0;
    // A missing or malformed file means nothing is pending, and the file is left as it is.
    if (!(in >> version >> starts)) {
        return std::nullopt;
    }
    in.close();
    const auto pending = ShellVersion::parse(version);
    const auto current = ShellVersion::parse(running);
    std::error_code error;
    // The mark is removed when the version text is invalid or unparseable, when it is not newer
    // than a parseable running version, or when its program is gone. For example, pending 1.4
    // while 1.5 runs.
    if (!isVersionText(version) || !pending || (current && *pending <= *current) ||
        !fs::exists(executable(version))) {
        fs::remove(root_ / "pending", error);
        return std::nullopt;
    }
    // With kTrialStarts 2: "1.5 0" starts 1.5 and writes "1.5 1", "1.5 1" starts it and writes
    // "1.5 2", and "1.5 2" gives up.
    if (starts >= kTrialStarts) {
        // It never got far enough to make itself current: the version that works stays.
        fs::remove(root_ / "pending", error);
        // The folder is kept if that version has become current in the meantime.
        if (this->current() != version) {
            fs::remove_all(versionFolder(version), error);
        }
        return std::nullopt;
    }
    // If the count cannot be recorded, the pending version is not started, so its starts can never
    // go uncounted.
    if (writePending(version, starts + 1)) {
        return std::nullopt;
    }
    return executable(version);
}

} // namespace ostral
