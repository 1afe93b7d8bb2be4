#pragma once

namespace ostral::prefsMessages {

// What the staff member is told about a save of their ring settings or line modes.
inline constexpr const char* kSignInFirst = "Sign in first.";
inline constexpr const char* kCouldNotSave = "Couldn't save. Check your connection and try again.";
inline constexpr const char* kNoPrefsRow = "Your phone lines aren't set up yet — ask Dovrin.";
inline constexpr const char* kSaved = "Saved.";

} // namespace ostral::prefsMessages
