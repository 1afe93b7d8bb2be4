// Every path the shell sends to the page is quoted into the event script.
#include <OstralShellKit/BridgeScript.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ostral;

// A portal path of 200 characters with a query, the longest the bridge accepts.
std::string longPath() {
    std::string path = "/loads/2024/";
    while (path.size() < 180) {
        path += "segment-";
    }
    path += "?tab=docs&q=O'Neil";
    path.resize(200, 'x');
    return path;
}

void jsStringOfALongPath(benchmark::State& state) {
    const std::string path = longPath();
    for (auto _ : state) {
        std::string literal = BridgeScript::jsString(path);
        benchmark::DoNotOptimize(literal.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("200-character path");
}
BENCHMARK(jsStringOfALongPath)
    ->Name("BridgeScript.jsString/path200")
    ->Unit(benchmark::kMicrosecond);

} // namespace
