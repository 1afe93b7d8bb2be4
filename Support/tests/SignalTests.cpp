/*
 * Checks Signal and SignalConnection against their stated behaviour. The Signal cases cover
 * delivery in connection order and ending by scope or by unsubscribe. They also cover
 * disconnecting, connecting and destroying the signal from inside an emission. The GObject cases
 * check that a handler stops when its connection is destroyed, survives finalization of its
 * object, and receives the signal's own arguments.
 */
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Signal.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral::support {
namespace {

using Journal = std::vector<std::string>;

TEST(Signal, EveryListenerHearsEachEmissionInConnectionOrderWhileItsSubscriptionLives) {
    Signal<const std::string&, int> signal;
    Journal journal;
    Subscription a = signal.connect(
        [&](const std::string& s, int n) { journal.push_back("a " + s + std::to_string(n)); });
    {
        const Subscription b = signal.connect(
            [&](const std::string& s, int n) { journal.push_back("b " + s + std::to_string(n)); });
        // Both a and b are connected here, so each hears x1, a before b.
        signal.emit("x", 1);
    }
    // b's Subscription has left scope, so only a hears y2.
    signal.emit("y", 2);
    a.unsubscribe();
    signal.emit("z", 3);

    EXPECT_EQ(journal, (Journal{"a x1", "b x1", "a y2"}));
    // Ended subscriptions leave the registry, so the count drops to zero once a is gone too.
    EXPECT_EQ(signal.listenerCount(), 0U);
}

TEST(Signal, ListenersMayDisconnectConnectAndDestroyTheSignalDuringAnEmission) {
    Journal journal;
    auto signal = std::make_unique<Signal<int>>();
    Subscription late;
    Subscription second;
    Subscription first = signal->connect([&](int n) {
        journal.push_back("first " + std::to_string(n));
        second.unsubscribe();
        late = signal->connect([&](int m) { journal.push_back("late " + std::to_string(m)); });
    });
    second = signal->connect([&](int) { journal.push_back("second"); });
    // first unsubscribes second before second's turn, so second is skipped; late joins during this
    // emission and is only called from the next one.
    signal->emit(1);
    EXPECT_EQ(journal, (Journal{"first 1"}));

    first.unsubscribe();
    Subscription destroyer = signal->connect([&](int) { signal.reset(); });
    Subscription never = signal->connect([&](int) { journal.push_back("after destruction"); });
    // With first gone, emit(2) calls late and then destroyer, which resets the signal; the
    // emission stops there, so never is not called.
    signal->emit(2);
    EXPECT_EQ(journal, (Journal{"first 1", "late 2"}));
    EXPECT_EQ(signal, nullptr);
    // Subscriptions that outlive their signal end quietly.
    late.unsubscribe();
}

TEST(GSignal, AConnectionCallsItsHandlerUntilItIsDestroyedAndOutlivesItsObject) {
    int cancelled = 0;
    auto cancellable = GObjectPtr<GCancellable>(g_cancellable_new(), kAdopt);
    {
        const SignalConnection connection = connectSignal<void(GCancellable*)>(
            cancellable.get(), "cancelled", [&](GCancellable*) { ++cancelled; });
        EXPECT_TRUE(connection.connected());
        // This cancel reaches the handler; the connection is destroyed at the closing brace.
        g_cancellable_cancel(cancellable.get());
    }
    // Reset lets the next cancel emit again, so a count of 1 shows the handler was disconnected,
    // not that the cancellable stayed cancelled.
    g_cancellable_reset(cancellable.get());
    g_cancellable_cancel(cancellable.get());
    EXPECT_EQ(cancelled, 1);

    auto destroyed = std::make_shared<int>(0);
    auto other = GObjectPtr<GCancellable>(g_cancellable_new(), kAdopt);
    SignalConnection outliving = connectSignal<void(GCancellable*)>(
        other.get(), "cancelled", [destroyed](GCancellable*) { ++*destroyed; });
    // The connected handler's closure holds the second copy of destroyed.
    EXPECT_EQ(destroyed.use_count(), 2);
    // Finalizing the object releases its handlers together with the closure's captured copy.
    other.reset();
    // Finalizing the object released the handler, and disconnecting afterwards does nothing.
    EXPECT_EQ(destroyed.use_count(), 1);
    outliving.disconnect();
    EXPECT_FALSE(outliving.connected());
}

TEST(GSignal, AHandlerIsGivenTheSignalsArguments) {
    auto action = GObjectPtr<GSimpleAction>(g_simple_action_new("quit", nullptr), kAdopt);
    std::optional<std::string> activated;
    const SignalConnection connection = connectSignal<void(GSimpleAction*, GVariant*)>(
        action.get(), "activate",
        [&](GSimpleAction* sender, GVariant*) { activated = g_action_get_name(G_ACTION(sender)); });
    // Activation emits activate with the action as sender, and the handler records the sender's
    // name.
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(activated, "quit");
}

} // namespace
} // namespace ostral::support
