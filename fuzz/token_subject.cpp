// Access tokens offered by the portal page: reading the subject never fails badly, a subject is
// never empty, and a page can only be adopted for the user its token names.
#include "FuzzCheck.h"

#include <OstralShellKit/SessionHandoff.h>
#include <OstralShellKit/Uuid.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostral;
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    const auto subject = SessionHandoff::tokenSubject(token);
    FUZZ_CHECK(!subject || !subject->empty());

    const Uuid user = *Uuid::parse("3f2a9c1d-0000-4000-8000-000000000001");
    const bool adopted = SessionHandoff::shouldAdopt(token, "offered", user, "current");
    FUZZ_CHECK(!adopted || (subject && Uuid::parse(*subject) == user));
    FUZZ_CHECK(!SessionHandoff::shouldAdopt(token, "current", user, "current"));
    return 0;
}
