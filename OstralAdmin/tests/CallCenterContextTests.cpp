/*
 * Checks what follows once a call rings: loading its context, acknowledging it and opening its
 * card. A context the backend fails to give is marked failed and logged. Acknowledging stops the
 * ring locally before the backend records it, and the backend's answer only decides whether an
 * error is logged. Notification actions acknowledge the call, the default action also opens its
 * card, and a card can still be opened by id after its call stopped ringing.
 */
#include "CallCenterTestFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Contexts of ringing calls, acknowledgements and opening cards.

namespace ostral {
namespace {

using namespace std::chrono_literals;
namespace events = CallListenerEvents;

TEST_F(CallCenterTest, AFailedContextLoadIsMarkedFailed) {
    // Every context load gets an offline error.
    backend_->context.answer = [] {
        return supabase::Result<CallContext>(fakes::backendError("", "offline"));
    };
    startSignedIn();
    const LiveCall ringing = call("recruiting");
    feed_->emit(events::Inserted{ringing});
    settle();
    EXPECT_EQ(center_->contexts().get().at(ringing.id).kind, CallContextState::Kind::failed);
    EXPECT_TRUE(log_.contains("call_context failed: "));
}

TEST_F(CallCenterTest, AcknowledgingStopsBeforeTheBackendAnswers) {
    struct Case {
        const char* name;
        supabase::Result<void> answer;
        bool logged;
    };
    const std::vector<Case> cases{
        {"recorded", supabase::Result<void>(), false},
        {"duplicate", supabase::Result<void>(fakes::backendError("23505", "duplicate key")), false},
        {"failed", supabase::Result<void>(fakes::backendError("", "offline")), true},
    };
    startSignedIn();
    // Held acks let the asserts see the local stop before any answer.
    backend_->ack.hold = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const LiveCall ringing = call("recruiting");
        feed_->emit(events::Inserted{ringing});
        settle();
        ASSERT_EQ(playingTone(), RingTone::recruiting);

        center_->acknowledge(ringing.id, "panel-dismiss");
        EXPECT_TRUE(log_.contains("ack local " + ringing.id.lowercased().substr(0, 8) +
                                  " via=panel-dismiss"));
        EXPECT_EQ(playingTone(), std::nullopt);
        EXPECT_FALSE(panel_->visible());
        settle();
        ASSERT_EQ(backend_->ack.waiting(), 1u);
        // The backend is asked with the lowercased call id.
        EXPECT_EQ(backend_->ackedCalls.back(), ringing.id.lowercased());

        backend_->ack.release(c.answer);
        settle();
        EXPECT_EQ(log_.contains("ack insert failed: "), c.logged);
        bool anyError = false;
        for (const auto& entry : log_.entries()) {
            anyError = anyError || entry.level == support::LogLevel::error;
        }
        EXPECT_EQ(anyError, c.logged);
        EXPECT_EQ(playingTone(), std::nullopt);
    }
}

TEST_F(CallCenterTest, NotificationActionsAcknowledgeAndOpenTheCard) {
    startSignedIn();
    LiveCall candidate = call("recruiting");
    candidate.candidateId = Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    feed_->emit(events::Inserted{candidate});
    const LiveCall unknown = call("recruiting");
    feed_->emit(events::Inserted{unknown});
    settle();

    // The default action acknowledges via notification-open and opens the candidate's page, with
    // the candidate id lowercased in the path.
    notifications_.respond(candidate.id.uppercased(), "default");
    settle();
    EXPECT_TRUE(log_.contains("ack local " + candidate.id.lowercased().substr(0, 8) +
                              " via=notification-open"));
    ASSERT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(tabs_.opened[0], "/recruiting?candidate=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

    // A dismiss acknowledges via notification-dismiss and opens no tab.
    notifications_.respond(unknown.id.uppercased(), "DISMISS");
    settle();
    EXPECT_TRUE(log_.contains("ack local " + unknown.id.lowercased().substr(0, 8) +
                              " via=notification-dismiss"));
    EXPECT_EQ(tabs_.opened.size(), 1u);
    EXPECT_EQ(playingTone(), std::nullopt);

    // A card opened after its call stopped ringing still finds the call among the recent ones;
    // an unknown call opens the portal without a path.
    center_->openCard(candidate.id, "panel-open");
    center_->openCard(Uuid::random(), "panel-open");
    ASSERT_EQ(tabs_.opened.size(), 3u);
    // Reopening the card gives the same path the notification opened.
    EXPECT_EQ(tabs_.opened[1], tabs_.opened[0]);
    EXPECT_EQ(tabs_.opened[2], std::nullopt);
}

} // namespace
} // namespace ostral
