#pragma once

#include <DevstackEnv.h>
#include <JsPeer.h>
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What the latency benchmarks share: the wall clock both sides of a measurement read (Node's
// Date.now() is wall-clock time too), percentiles, and the official JavaScript client as a
// subscriber to the inserts the benchmark makes.
namespace ostral::bench {

inline double wallClockMs() {
    return static_cast<double>(g_get_real_time()) / 1000.0;
}

struct Percentiles {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

inline Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        const auto index =
            static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    return {at(0.50), at(0.95), values.back()};
}

// The JavaScript peer: signs in, subscribes to INSERTs on live_calls, then reports each one it
// receives with the wall-clock time it arrived. `fail` ends the benchmark with a message.
class JsInsertSubscriber {
public:
    using Fail = void (*)(const std::string& message);

    JsInsertSubscriber(const devstack::DevstackEnv& env, const std::string& email,
                       const std::string& password, Fail fail)
        : peer_(env,
                nlohmann::json::array({
                    {{"op", "signIn"}, {"email", email}, {"password", password}},
                    {{"op", "subscribe"}, {"table", "live_calls"}, {"event", "INSERT"}},
                    {{"op", "watch"}},
                }),
                true)
        , fail_(fail) {
        if (!peer_.error().empty()) {
            fail_(peer_.error());
        }
    }

    // Blocks until the peer is subscribed and watching.
    void waitUntilWatching() {
        while (true) {
            std::optional<nlohmann::json> line = peer_.next();
            if (!line) {
                fail_("the JavaScript peer ended before it watched");
                return;
            }
            if (line->contains("error")) {
                fail_("the JavaScript peer failed: " + line->dump());
                return;
            }
            if (line->value("op", "") == "watch") {
                return;
            }
        }
    }

    // Closes the peer's input (it stops watching) and collects the receive times by call id.
    std::map<std::string, double> finish() {
        peer_.closeInput();
        std::map<std::string, double> received;
        while (std::optional<nlohmann::json> line = peer_.next()) {
            if (line->value("op", "") == "change" && (*line)["id"].is_string() &&
                (*line)["receivedAt"].is_number()) {
                received[(*line)["id"].get<std::string>()] = (*line)["receivedAt"].get<double>();
            }
        }
        peer_.wait();
        return received;
    }

private:
    devstack::JsPeer peer_;
    Fail fail_;
};

} // namespace ostral::bench
