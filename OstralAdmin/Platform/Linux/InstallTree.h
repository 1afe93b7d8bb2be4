#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostral {

// A per-user installation that can update itself safely:
//
//     <root>/versions/<version>/bin/ostral-admin    one folder per version, as unpacked
//     <root>/current -> versions/<version>          the version people start
//
// A new version is staged beside the running one (unpacked into a scratch folder, checked, then
// renamed into place) and started from its own folder; only once it has started successfully
// does it point `current` at itself, with an atomic rename, and remove the older versions. A new
// version that fails before that leaves `current` on the one that worked. Any thread; one
// updater per root.
class InstallTree {
public:
    explicit InstallTree(std::filesystem::path root);

    // The tree of $XDG_DATA_HOME/ostral-admin.
    static InstallTree forUser();

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path versionFolder(const std::string& version) const;
    std::filesystem::path executable(const std::string& version) const;

    // The version that `current` names; none without a link.
    std::optional<std::string> current() const;
    // The version whose folder holds `program`; none when it runs from elsewhere (a system
    // package, a build tree), which the tree then does not update.
    std::optional<std::string> versionOf(const std::filesystem::path& program) const;

    // Unpacks `archive` as `version` (a version text: digits and dots) and checks that it holds
    // the program; the reason when it does not. A folder of that version that is not the
    // current one is replaced.
    std::optional<std::string> stage(const std::filesystem::path& archive,
                                     const std::string& version) const;
    // Points `current` at `version` and removes every other version and any pending trial; the
    // reason when it cannot.
    std::optional<std::string> promote(const std::string& version) const;

    // How many times a pending version may be started before it is given up.
    static constexpr int kTrialStarts = 2;

    // Marks the staged `version` to be started in place of the current one at the next start
    // (an update installed when the application quits).
    std::optional<std::string> markPending(const std::string& version) const;
    // At a start of `running`: the program of the pending version to start instead, counting
    // the start; none when nothing newer is pending, or when it has failed its trial starts (it
    // is then given up: the mark and its folder are removed, and `running` stays).
    std::optional<std::filesystem::path> takePendingStart(const std::string& running) const;

private:
    std::optional<std::string> writePending(const std::string& version, int starts) const;

    std::filesystem::path root_;
};

} // namespace ostral
