// The page publishes its whole sidebar, up to 40 items, on every navigation; the validator reads
// each message on the main thread before the shell sees it.
#include <OstralShellKit/BridgeValidator.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ostral;

// A sidebar of 40 items; with `accented` the titles and groups hold combining marks and emoji,
// so their lengths are counted by the grapheme break iterator instead of the ASCII path.
Json navigationMessage(bool accented) {
    Json items = Json::array();
    for (int index = 0; index < 40; ++index) {
        const std::string number = std::to_string(index);
        Json item{{"id", "item-" + number},
                  {"title",
                   accented ? "Rése\u0301rvations \U0001F69A " + number : "Reservations " + number},
                  {"path", "/dispatch/loads?board=" + number + "&view=week"},
                  {"symbol", "shippingbox"},
                  {"group", accented ? "Opérations \U0001F44D\U0001F3FD" : "Operations"}};
        if (index % 3 == 0) {
            item["badge"] = index * 7;
        }
        items.push_back(std::move(item));
    }
    return Json{{"type", "setNavigation"}, {"args", {{"items", std::move(items)}}}};
}

void validateNavigation(benchmark::State& state) {
    const bool accented = state.range(0) != 0;
    const Json body = navigationMessage(accented);
    const BridgeOrigin origin("https", "portal.example.com", 0);
    const BridgeMessageSource source{true, "https", "portal.example.com", 0};
    for (auto _ : state) {
        auto result = BridgeValidator::validate(body, source, origin, "abc.backend.example");
        if (!result) {
            state.SkipWithError("the message was rejected");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(accented ? "40 items, non-ASCII titles and groups" : "40 items, ASCII");
}
BENCHMARK(validateNavigation)
    ->Name("BridgeValidator.validate/setNavigation40")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace
