// A portal window's request as the window system stores it, and the start URL formed from it.
#include "FuzzCheck.h"

#include <OstralShellKit/BridgeValidator.h>
#include <OstralShellKit/PortalWindowRequest.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostral;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = PortalWindowRequest::decode(text);
    if (!request) {
        (void)request.error().description();
        return 0;
    }
    FUZZ_CHECK(BridgeValidator::isSafePath(request->path));
    // Re-encoding an accepted request and decoding it again must reproduce it exactly.
    const auto again = PortalWindowRequest::decode(std::string_view(request->encodedText()));
    FUZZ_CHECK(again.hasValue() && *again == *request);

    const auto url = resolvePortalURL("https://admin.ostral.test/app", request->path);
    // Any URL formed from the path must stay under the base origin.
    FUZZ_CHECK(!url || url->starts_with("https://admin.ostral.test/"));
    return 0;
}
