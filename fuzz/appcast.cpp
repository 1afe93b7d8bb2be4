// Update feeds from the network: any document is read or refused without a crash, within the
// limits, and every item read carries what an update needs.
#include "FuzzCheck.h"

#include <OstralShellKit/Appcast.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostral;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = Appcast::parse(text);
    if (const auto* cast = std::get_if<Appcast>(&parsed)) {
        FUZZ_CHECK(cast->items.size() <= Appcast::kMaxItems);
        for (const AppcastItem& item : cast->items) {
            FUZZ_CHECK(item.signature.size() == 64);
            FUZZ_CHECK(item.length > 0 && item.length <= Appcast::kMaxArchiveBytes);
            FUZZ_CHECK(!item.version.empty() && !item.url.empty());
        }
        if (auto newest = cast->newest(ShellVersion{})) {
            FUZZ_CHECK(newest->shortVersion > ShellVersion{});
        }
    }
    return 0;
}
