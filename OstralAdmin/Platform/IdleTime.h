#pragma once

#include <optional>

namespace ostral {

// How long the person has not touched the keyboard or the pointer. Main thread only.
class IdleTime {
public:
    virtual ~IdleTime() = default;

    // Seconds since the last input of any kind; none when the session cannot tell.
    virtual std::optional<double> secondsSinceInput() const = 0;
};

} // namespace ostral
