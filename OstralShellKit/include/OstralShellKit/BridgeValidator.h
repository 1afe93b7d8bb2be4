#pragma once

#include <Base/Result.h>
#include <OstralShellKit/BridgeCommand.h>
#include <OstralShellKit/BridgeOrigin.h>
#include <OstralShellKit/Decoding.h>

#include <string>
#include <string_view>

namespace ostral {

// Why a bridge message was dropped. Nothing goes back to the page; the host logs the
// description.
struct BridgeRejection {
    enum class Kind { untrustedOrigin, unknownType, invalidArgument, notMainFrame, malformed };

    Kind kind = Kind::malformed;
    // The offending origin, the unknown message type or the name of the failed argument; empty
    // for notMainFrame and malformed.
    std::string text;

    static BridgeRejection untrustedOrigin(std::string origin);
    static BridgeRejection unknownType(std::string type);
    static BridgeRejection invalidArgument(std::string argument);
    static BridgeRejection notMainFrame();
    static BridgeRejection malformed();

    // The case name, followed for the cases with a text by that text in double quotes inside
    // parentheses: `invalidArgument("url")`, `notMainFrame`.
    std::string description() const;

    bool operator==(const BridgeRejection&) const = default;
};

std::string_view toString(BridgeRejection::Kind kind);

// The one gate between the portal page and the shell: whether a message comes from the trusted
// frame and is well formed, and which command it asks for. Pure functions; any thread.
//
// Lengths are counted in characters as a person sees them (extended grapheme clusters), not in
// bytes or code points.
namespace BridgeValidator {

using Result = ostral::Result<BridgeCommand, BridgeRejection>;

// Checks in this order, the first failure deciding: the frame is the main frame; its origin is
// `origin` (scheme and host ignoring letter case, port exactly); the body is an object with a
// string "type"; the type is known; its arguments, taken from "args" when that is an object, pass
// in the order each command lists them. `backendHost` is the only host "openPdf" links may name.
Result validate(const Json& body, const BridgeMessageSource& source, const BridgeOrigin& origin,
                std::string_view backendHost);

// The same for a body that arrives as JSON text; text that is not JSON is `malformed` (after
// the frame and origin checks, like any other body that is not an object). A name of its own,
// because a std::string converts to both a Json value and a string_view.
Result validateText(std::string_view bodyText, const BridgeMessageSource& source,
                    const BridgeOrigin& origin, std::string_view backendHost);

// The path rule: starts with "/" but not "//", at most 200 characters, and only ASCII characters
// that are neither whitespace nor a backslash. A query and a fragment may follow the path.
bool isSafePath(std::string_view path);

} // namespace BridgeValidator

} // namespace ostral
