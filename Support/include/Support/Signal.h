#pragma once

#include <Support/Observable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ostral::support {

// An event with any number of listeners, each kept for as long as the Subscription that
// `connect` returns. Main thread only.
//
// Listeners run in connection order. During an emission a listener may disconnect itself or
// others (those are not called any more), connect new ones (they first hear the next emission),
// emit again, or destroy the Signal (the emission then stops).
//
//     support::Subscription commands_ =
//         web.commands().connect([this](const BridgeCommand& command) { dispatch(command); });
template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    Signal()
        : registry_(std::make_shared<Registry>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { registry_->alive = false; }

    Subscription connect(Slot slot) {
        const std::uint64_t id = registry_->add(std::move(slot));
        return Subscription(registry_, id);
    }

    void emit(Args... args) const {
        // Held so that a listener that destroys the Signal does not pull the list from under us.
        const auto registry = registry_;
        const auto entries = registry->entries;
        for (const auto& entry : entries) {
            if (!registry->alive) {
                return;
            }
            if (registry->contains(entry.id)) {
                (*entry.listener)(args...);
            }
        }
    }

    std::size_t listenerCount() const noexcept { return registry_->entries.size(); }

private:
    using Registry = detail::ListenerRegistry<Slot>;

    std::shared_ptr<Registry> registry_;
};

} // namespace ostral::support
