#pragma once

#include <OstralShellKit/Decoding.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostral {

// One fact about a caller, as the backend words it ("Candidate", "Jane Doe").
struct CallContextField {
    std::string label;
    std::string value;

    bool operator==(const CallContextField&) const = default;

    static decode::Result<CallContextField> decode(const Json& value);
};

// What the backend knows about the caller of one call, in the backend's order.
struct CallContext {
    std::vector<CallContextField> fields;

    bool operator==(const CallContext&) const = default;

    static decode::Result<CallContext> decode(const Json& value);
    static decode::Result<CallContext> decode(std::string_view jsonText);
};

// How far the context card of one ringing call has come.
struct CallContextState {
    enum class Kind { loading, loaded, failed };

    Kind kind = Kind::loading;
    // Filled when loaded.
    CallContext context;

    static CallContextState loading() { return {}; }
    static CallContextState loaded(CallContext context) {
        return {Kind::loaded, std::move(context)};
    }
    static CallContextState failed() { return {Kind::failed, {}}; }

    bool operator==(const CallContextState&) const = default;
};

} // namespace ostral
