#pragma once

#include <optional>
#include <string>

namespace ostral {

// Whether the desk was locked, kept on disk beside the stored session, so that a desk that ends
// while locked (quit by force, crashed, relaunched by an update) starts locked again.
struct LockMark {
    enum class State { locked, unlocked };
    State state = State::locked;
    // The signed-in user the mark belongs to.
    std::string userId;

    bool operator==(const LockMark&) const = default;
};

// Where the lock mark is kept. Main thread only.
class LockMarkStore {
public:
    virtual ~LockMarkStore() = default;

    // The mark; none when there is none or it cannot be read.
    virtual std::optional<LockMark> read() const = 0;
    // Replaces the mark, durably, before returning; false (logged) when it could not be written.
    virtual bool write(const LockMark& mark) = 0;
    // Removes the mark (signing out).
    virtual void remove() = 0;
};

} // namespace ostral
