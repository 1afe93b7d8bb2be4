#pragma once

#include <OstralShellKit/Decoding.h>
#include <OstralShellKit/ScanOutput.h>
#include <OstralShellKit/Uuid.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The shell's half of the page protocol: the script that gives every portal page its
// `window.ostral` object, and the one-line scripts by which the shell dispatches "ostral:" events
// on the page's `window`. Only text is made here; the web view host installs and evaluates it.
namespace ostral::BridgeScript {

// The script message handler the host registers and the page script posts to.
inline constexpr std::string_view messageHandlerName = "ostral";

// The services the shell offers the page, in a fixed order; "ring" is appended when the desk
// rings for the staff member's calls, so that the page leaves ringing to the desk.
std::vector<std::string> capabilities(bool ringActive);

// The document-start script that defines `window.ostral` once per document, frozen and
// read-only, and only inside the shell (where the "ostral" message handler exists). The page's
// ring flag starts as whether `capabilities` holds "ring" and then follows "ostral:ring" events.
std::string injectedScript(const std::vector<std::string>& capabilities);

// A JavaScript string literal for `text`: JSON string quoting (double quotes, backslashes and
// control characters escaped; slashes and other characters as they are), with U+2028 and U+2029
// escaped as well because older engines end a line at them. Text that is not UTF-8 cannot be
// quoted faithfully and becomes the empty literal "".
std::string jsString(std::string_view text);

// Asks the page to show a portal path: detail {path}.
std::string navigateEvent(std::string_view path);
// Whether the desk rings for the staff member's calls: detail {active}.
std::string ringEvent(bool active);
// Asks the page to open its command palette: detail {}.
std::string paletteEvent();

// The answer to the page's scan request `id`: {id, file: {name, type, base64}} or
// {id, error} with the failure's raw value.
std::string scanEvent(std::string_view id, const ScanResult& result);

// An event with a JSON detail, serialised compactly. `name` is the event's name after "ostral:"
// and is placed into the script as it is, so it must be one of the shell's own plain event
// names, never text from outside. A detail that cannot be serialised (text that is not UTF-8)
// is sent as {}.
std::string event(std::string_view name, const Json& detail);

// One file of a batch dropped on the application: {batch, index, count, name, type, base64}.
// `batch` is written in canonical upper-case text, `data` is the file's bytes.
std::string filesItemEvent(const Uuid& batch, std::size_t index, std::size_t count,
                           std::string_view name, std::string_view type, std::string_view data);
// The end of a batch: {batch, done: true, skipped}.
std::string filesDoneEvent(const Uuid& batch, std::size_t skipped);

} // namespace ostral::BridgeScript
