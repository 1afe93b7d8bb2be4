#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace ostral::testing {

// Sets an environment variable for as long as it lives, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : name_(name) {
        if (const char* old = g_getenv(name)) {
            old_ = old;
        }
        g_setenv(name, value.c_str(), TRUE);
    }
    ~ScopedEnv() {
        if (old_) {
            g_setenv(name_, old_->c_str(), TRUE);
        } else {
            g_unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace ostral::testing
