#pragma once

#include <optional>
#include <string>

namespace ostral {

// The user's own settings of the application, kept between runs. Main thread only.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The boolean stored under `key`; none when nothing is stored there or it is not a boolean.
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    // Stores `value` under `key` and keeps it on disk before it returns; false when it could
    // not be written (it is still kept for this run).
    virtual bool setBool(const std::string& key, bool value) = 0;
};

} // namespace ostral
