#pragma once

#include <OstralAdmin/Platform/LockMarkStore.h>
#include <Support/Log.h>

#include <string>

namespace ostral {

// The lock mark as a small file readable by its owner only, beside the stored session in
// $XDG_STATE_HOME/ostral-admin/. A line "locked <user id>" or "unlocked <user id>"; anything else
// reads as no mark. Written to a new file that replaces the old one once it is on disk, so that a
// crash or a power cut leaves the old mark or the new one, never a part of either.
class FileLockMark final : public LockMarkStore {
public:
    static std::string defaultPath();

    explicit FileLockMark(std::string path = defaultPath());

    std::optional<LockMark> read() const override;
    bool write(const LockMark& mark) override;
    void remove() override;

private:
    std::string path_;
    const support::Logger log_{support::kAppSubsystem, "lock"};
};

} // namespace ostral
