/*
 * Tests RingEngine, which synthesises a RingTone's pattern through renderRing and plays it on a
 * FakeAudioSystem playback, and the AudioDevices lookup that maps a device UID to an id. Virtual
 * time sets the age of a playback. With its device still present, a configuration change within 2
 * s of the start restarts the same playback, and from 2 s on it rebuilds it. Tests set the fake's
 * failure switches or send events, drain the pending work, then compare the playbacks, the pulled
 * samples, `playing()` and the log lines. The standby tests cover prepare: it holds a paused
 * playback that a start resumes and a stop rewinds.
 */
#include "fakes/FakeAudioSystem.h"

#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/VirtualTime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using fakes::FakeAudioSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const AudioError kRefused{"Connection refused", -6};

// What the pattern itself gives for frames [first, first + count) at `rate`.
std::vector<float> expectedSamples(RingTone tone, double volume, double rate, std::int64_t first,
                                   std::size_t count) {
    // Frame n is sampled at time n / rate seconds; for example, frame 480 at 48000 Hz is 0.01 s.
    std::vector<float> samples;
    for (std::size_t i = 0; i < count; ++i) {
        samples.push_back(tone.pattern().sample(
            static_cast<double>(first + static_cast<std::int64_t>(i)) / rate, volume));
    }
    return samples;
}

class RingEngineTest : public ::testing::Test {
protected:
    RingEngineTest() {
        // Ids 7 and 9 are what later tests expect for the usb-headset and hdmi-out UIDs.
        audio.devices = {{7, "usb-headset", "USB Headset"}, {9, "hdmi-out", "HDMI"}};
    }

    // Runs the configuration-change handling that the notification scheduled.
    void changeConfiguration() {
        audio.changeConfiguration();
        support::runPending();
    }

    support::ThreadDefaultContext context;
    support::VirtualTime time;
    FakeAudioSystem audio;
    support::LogCapture log;
    // Members are built in declaration order, so the engine gets an existing `audio` and `time`,
    // and it is destroyed before them.
    std::shared_ptr<RingEngine> engine = std::make_shared<RingEngine>(audio, time);
};

TEST(RingRender, FollowsThePatternFrameByFrameAndKeepsCounting) {
    const RingPattern pattern = RingTone(RingTone::fleet).pattern();
    SampleClock clock;
    std::vector<float> first(480);
    std::vector<float> second(480);
    // The same clock is passed to both calls, so the second buffer continues from frame 480 rather
    // than restarting the cadence: 480 + 480 gives 960.
    renderRing(pattern, 0.5, 48000.0, clock, first);
    renderRing(pattern, 0.5, 48000.0, clock, second);
    EXPECT_EQ(clock.frame, 960);
    EXPECT_EQ(first, expectedSamples(RingTone::fleet, 0.5, 48000.0, 0, 480));
    EXPECT_EQ(second, expectedSamples(RingTone::fleet, 0.5, 48000.0, 480, 480));
    // The pattern is expected to begin in silence at frame 0.
    EXPECT_EQ(first[0], 0.0f);
}

TEST(RingRender, ZeroVolumeIsSilence) {
    SampleClock clock;
    // The buffer is filled with 1.0 so that zeros prove it was overwritten. The clock still
    // advances by all 4800 frames.
    std::vector<float> samples(4800, 1.0f);
    renderRing(RingTone(RingTone::recruiting).pattern(), 0.0, 48000.0, clock, samples);
    EXPECT_EQ(samples, std::vector<float>(4800, 0.0f));
    EXPECT_EQ(clock.frame, 4800);
}

TEST(RingRender, FrameCountStopsAtItsLimit) {
    // Starting one below the maximum, three frames would pass it. The count is expected to stop at
    // the maximum instead of wrapping.
    SampleClock clock{std::numeric_limits<std::int64_t>::max() - 1};
    std::vector<float> samples(3);
    renderRing(RingTone(RingTone::recruiting).pattern(), 1.0, 48000.0, clock, samples);
    EXPECT_EQ(clock.frame, std::numeric_limits<std::int64_t>::max());
}

TEST_F(RingEngineTest, StartPlaysThePatternOnTheDefaultOutput) {
    // A start without a device UID opens one playback on the default output at 48000 Hz, pulling
    // the pattern from frame 0 at volume 0.8. Its log line names the output `default`.
    engine->start(RingTone::recruiting, 0.8, std::nullopt);

    ASSERT_EQ(audio.playbacks().size(), 1u);
    const auto& playback = *audio.playbacks()[0];
    EXPECT_TRUE(playback.running);
    EXPECT_EQ(playback.device, std::nullopt);
    EXPECT_EQ(playback.sampleRate, 48000.0);
    EXPECT_EQ(playback.pull(1024), expectedSamples(RingTone::recruiting, 0.8, 48000.0, 0, 1024));
    EXPECT_EQ(engine->playing(), (RingEngine::Playing{RingTone::recruiting, 0.8, std::nullopt}));
    EXPECT_THAT(log.messages(),
                ElementsAre("ring start tone=recruiting device=default running=true"));
    EXPECT_EQ(log.entries()[0].category, "calls");
    EXPECT_EQ(log.entries()[0].level, support::LogLevel::notice);
}

TEST_F(RingEngineTest, SynthesisesAtTheOutputRateOr48000WhenItIsUnknown) {
    struct Case {
        const char* name;
        double reported;
        double used;
    };
    // Any reported rate that is not finite and positive falls back to 48000, while 44100 is used
    // as reported. The expected samples are computed at the rate actually used.
    const Case cases[] = {
        {"reported rate", 44100.0, 44100.0},
        {"zero", 0.0, 48000.0},
        {"negative", -1.0, 48000.0},
        {"not a number", std::nan(""), 48000.0},
        {"infinite", std::numeric_limits<double>::infinity(), 48000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio.outputSampleRate = c.reported;
        engine->start(RingTone::fleet, 1.0, std::nullopt);
        ASSERT_NE(audio.current(), nullptr);
        EXPECT_EQ(audio.current()->sampleRate, c.used);
        EXPECT_EQ(audio.current()->pull(2000),
                  expectedSamples(RingTone::fleet, 1.0, c.used, 0, 2000));
        // Stopping between cases makes each start open a fresh playback.
        engine->stop();
    }
}

TEST_F(RingEngineTest, TheSameStartAgainChangesNothing) {
    engine->start(RingTone::fleet, 0.5, std::string("usb-headset"));
    audio.current()->pull(1000);
    time.advance(5s);
    engine->start(RingTone::fleet, 0.5, std::string("usb-headset"));

    ASSERT_EQ(audio.playbacks().size(), 1u);
    EXPECT_EQ(audio.playbacks()[0]->starts, 1);
    // The clock went on: the cadence was not restarted.
    EXPECT_EQ(audio.current()->pull(10), expectedSamples(RingTone::fleet, 0.5, 48000.0, 1000, 10));
    // Only the first start logs; an identical start adds no line.
    EXPECT_EQ(log.messages().size(), 1u);

    // Started 5 seconds ago, so a configuration change now rebuilds: startedAt was kept.
    changeConfiguration();
    EXPECT_EQ(audio.playbacks().size(), 2u);
}

TEST_F(RingEngineTest, AnyDifferenceRebuildsFromTheStartOfABurst) {
    struct Case {
        const char* name;
        RingTone tone;
        double volume;
        std::optional<std::string> device;
    };
    const Case cases[] = {
        {"volume", RingTone::recruiting, 0.4, std::nullopt},
        {"tone", RingTone::fleet, 1.0, std::nullopt},
        {"device", RingTone::recruiting, 1.0, std::string("hdmi-out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->start(RingTone::recruiting, 1.0, std::nullopt);
        auto* first = audio.current();
        // Pulling 30000 frames first means a rebuilt playback that restarts at frame 0 is told
        // apart from one that keeps the clock.
        first->pull(30000);
        log.clear();

        // Changing any one of tone, volume or device stops and releases the old playback once,
        // then opens a new one whose samples start at frame 0.
        engine->start(c.tone, c.volume, c.device);

        EXPECT_TRUE(first->released);
        EXPECT_EQ(first->stops, 1);
        ASSERT_NE(audio.current(), first);
        EXPECT_EQ(audio.current()->pull(100), expectedSamples(c.tone, c.volume, 48000.0, 0, 100));
        EXPECT_EQ(engine->playing(), (RingEngine::Playing{c.tone, c.volume, c.device}));
        EXPECT_EQ(log.messages().at(0), "ring stop");
        engine->stop();
    }
}

TEST_F(RingEngineTest, ANotANumberVolumeNeverEqualsTheOnePlaying) {
    // NaN compares unequal to itself, so the second start never matches the playing one and opens
    // another playback. Its samples come out as zeros.
    engine->start(RingTone::recruiting, std::nan(""), std::nullopt);
    engine->start(RingTone::recruiting, std::nan(""), std::nullopt);
    EXPECT_EQ(audio.startedPlaybacks().size(), 2u);
    EXPECT_EQ(audio.current()->pull(100), std::vector<float>(100, 0.0f));
}

TEST_F(RingEngineTest, RoutesToTheChosenDeviceOrSilentlyToTheDefault) {
    engine->start(RingTone::recruiting, 1.0, std::string("hdmi-out"));
    EXPECT_EQ(audio.current()->device, 9u);
    EXPECT_EQ(log.messages().back(), "ring start tone=recruiting device=hdmi-out running=true");

    log.clear();
    // An unknown UID falls back to the default output without an error line; only the stop and the
    // start are logged.
    engine->start(RingTone::recruiting, 1.0, std::string("unplugged"));
    EXPECT_EQ(audio.current()->device, std::nullopt);
    EXPECT_TRUE(audio.current()->running);
    // The requested device is what is playing, even though the default output plays it.
    EXPECT_EQ(engine->playing()->deviceUID, "unplugged");
    EXPECT_THAT(
        log.messages(),
        ElementsAre("ring stop", "ring start tone=recruiting device=unplugged running=true"));
}

TEST_F(RingEngineTest, ADeviceThatCannotBeSetIsLoggedAndTheDefaultPlays) {
    // Setting the device fails with code 5. The engine logs the UID and code at error level, then
    // plays on the default output while its start line still names the requested UID.
    audio.failSetDevice = AudioError{"No such entity", 5};
    engine->start(RingTone::fleet, 1.0, std::string("usb-headset"));

    EXPECT_EQ(audio.current()->device, std::nullopt);
    EXPECT_TRUE(audio.current()->running);
    EXPECT_THAT(log.messages(),
                ElementsAre("ring device usb-headset unavailable (5); using default",
                            "ring start tone=fleet device=usb-headset running=true"));
    EXPECT_EQ(log.entries()[0].level, support::LogLevel::error);
}

TEST_F(RingEngineTest, AStartThatFailsOnADeviceIsRetriedOnceOnTheDefault) {
    // The start on device 7 fails, so that playback is released and the engine tries once on the
    // default output. Unlike the unknown-UID case, `playing()` then reports no device.
    audio.failStartOnDevice = kRefused;
    engine->start(RingTone::recruiting, 0.7, std::string("usb-headset"));

    ASSERT_EQ(audio.startedPlaybacks().size(), 2u);
    EXPECT_EQ(audio.startedPlaybacks()[0]->device, 7u);
    EXPECT_TRUE(audio.startedPlaybacks()[0]->released);
    EXPECT_EQ(audio.startedPlaybacks()[1]->device, std::nullopt);
    EXPECT_TRUE(audio.startedPlaybacks()[1]->running);
    EXPECT_EQ(engine->playing(), (RingEngine::Playing{RingTone::recruiting, 0.7, std::nullopt}));
    EXPECT_THAT(log.messages(),
                ElementsAre("ring engine start failed: Connection refused",
                            "ring start tone=recruiting device=default running=true"));
    EXPECT_EQ(log.entries()[0].level, support::LogLevel::error);
}

TEST_F(RingEngineTest, AStartThatFailsOnTheDefaultIsNotRetried) {
    audio.failStart = kRefused;
    struct Case {
        const char* name;
        std::optional<std::string> device;
        std::size_t attempts;
    };
    // With every start failing, the default output gets one attempt and a chosen device gets two
    // (device, then default). Each failure logs a line, and nothing is left playing.
    const Case cases[] = {{"default output", std::nullopt, 1}, {"chosen device", "usb-headset", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = audio.startedPlaybacks().size();
        log.clear();
        engine->start(RingTone::fleet, 1.0, c.device);
        EXPECT_EQ(audio.startedPlaybacks().size() - before, c.attempts);
        EXPECT_EQ(engine->playing(), std::nullopt);
        EXPECT_EQ(log.messages(), std::vector<std::string>(
                                      c.attempts, "ring engine start failed: Connection refused"));
        EXPECT_EQ(audio.current(), nullptr);
    }
}

TEST_F(RingEngineTest, StopSilencesAndLogsOnlyWhenSomethingPlays) {
    // A stop with nothing playing logs nothing.
    engine->stop();
    EXPECT_THAT(log.messages(), IsEmpty());

    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    auto* playback = audio.current();
    log.clear();
    // The second stop finds nothing playing, so the playback sees one stop, one log line is
    // written and the engine's observers are gone.
    engine->stop();
    engine->stop();

    EXPECT_EQ(engine->playing(), std::nullopt);
    EXPECT_TRUE(playback->released);
    EXPECT_EQ(playback->stops, 1);
    EXPECT_EQ(playback->observerCount(), 0u);
    EXPECT_THAT(log.messages(), ElementsAre("ring stop"));
}

TEST_F(RingEngineTest, AChangeSoonAfterTheStartRestartsTheSamePlayback) {
    engine->start(RingTone::recruiting, 1.0, std::string("usb-headset"));
    audio.current()->pull(4800);
    // One second after the start, under the 2 s limit, a configuration change restarts the
    // existing playback. It keeps its clock at frame 4800 and logs nothing.
    time.advance(1s);
    log.clear();

    changeConfiguration();

    ASSERT_EQ(audio.playbacks().size(), 1u);
    EXPECT_EQ(audio.current()->restarts, 1);
    EXPECT_EQ(audio.current()->pull(10),
              expectedSamples(RingTone::recruiting, 1.0, 48000.0, 4800, 10));
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(RingEngineTest, AChangeLaterRebuildsOnTheSameDevice) {
    struct Case {
        const char* name;
        std::chrono::microseconds after;
        std::optional<AudioError> restartFailure;
        std::vector<std::string> log;
    };
    // At 2 s or later the playback is rebuilt on device id 9 from frame 0. At 1 s, a failed
    // restart also ends in a rebuild, with its failure logged first.
    const std::vector<Case> cases = {
        {"at two seconds",
         2s,
         std::nullopt,
         {"ring stop", "ring start tone=fleet device=hdmi-out running=true"}},
        {"ten seconds",
         10s,
         std::nullopt,
         {"ring stop", "ring start tone=fleet device=hdmi-out running=true"}},
        {"restart failed",
         1s,
         kRefused,
         {"ring engine restart failed: Connection refused; rebuilding", "ring stop",
          "ring start tone=fleet device=hdmi-out running=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio.failRestart = c.restartFailure;
        engine->start(RingTone::fleet, 1.0, std::string("hdmi-out"));
        auto* first = audio.current();
        first->pull(4800);
        time.advance(c.after);
        log.clear();

        changeConfiguration();

        EXPECT_TRUE(first->released);
        ASSERT_NE(audio.current(), first);
        EXPECT_EQ(audio.current()->device, 9u);
        EXPECT_EQ(audio.current()->pull(10), expectedSamples(RingTone::fleet, 1.0, 48000.0, 0, 10));
        EXPECT_EQ(log.messages(), c.log);
        engine->stop();
    }
}

TEST_F(RingEngineTest, AVanishedDeviceMovesTheRingToTheDefault) {
    engine->start(RingTone::recruiting, 0.6, std::string("usb-headset"));
    // Half a second in would normally mean a restart, but with device 7 removed the change
    // rebuilds on the default output and `playing()` drops the device.
    time.advance(500ms);
    audio.devices.erase(audio.devices.begin());
    log.clear();

    changeConfiguration();

    EXPECT_EQ(audio.current()->device, std::nullopt);
    EXPECT_TRUE(audio.current()->running);
    EXPECT_EQ(engine->playing(), (RingEngine::Playing{RingTone::recruiting, 0.6, std::nullopt}));
    EXPECT_THAT(log.messages(),
                ElementsAre("ring stop", "ring start tone=recruiting device=default running=true"));

    // The default output is what plays now, so a later change rebuilds on it again.
    changeConfiguration();
    // No time passes between the two changes, yet a third playback is started.
    EXPECT_EQ(audio.startedPlaybacks().size(), 3u);
    EXPECT_EQ(audio.current()->device, std::nullopt);
}

TEST_F(RingEngineTest, ADeviceThatComesBackAfterAStartOnTheDefaultIsUsed) {
    // With no devices present, the start on usb-headset plays on the default output.
    audio.devices.clear();
    engine->start(RingTone::recruiting, 1.0, std::string("usb-headset"));
    EXPECT_EQ(audio.current()->device, std::nullopt);
    audio.devices = {{3, "usb-headset", "USB Headset"}};
    time.advance(1s);

    changeConfiguration();

    // Within two seconds of the start the playback is only restarted, where it was.
    EXPECT_EQ(audio.current()->device, std::nullopt);
    // Three seconds after the start, the change rebuilds and finds the UID again, now under id 3.
    time.advance(2s);
    changeConfiguration();
    EXPECT_EQ(audio.current()->device, 3u);
    EXPECT_EQ(engine->playing()->deviceUID, "usb-headset");
}

TEST_F(RingEngineTest, ChangesAfterAStopOrWithoutTheEngineDoNothing) {
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    auto* playback = audio.current();
    // The event is sent before the stop, so its handling is still pending when the stop happens;
    // running it afterwards opens nothing.
    playback->send({AudioPlaybackEvent::Kind::configurationChanged, {}});
    engine->stop();
    support::runPending();
    EXPECT_EQ(audio.playbacks().size(), 1u);

    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    audio.current()->send({AudioPlaybackEvent::Kind::configurationChanged, {}});
    engine->stop();
    // Here the engine itself is gone before the pending handling runs, and again no playback is
    // opened.
    engine.reset();
    support::runPending();
    EXPECT_EQ(audio.playbacks().size(), 2u);
}

TEST_F(RingEngineTest, APlaybackTheServerRefusesLaterFallsBackLikeAFailedStart) {
    engine->start(RingTone::fleet, 1.0, std::string("usb-headset"));
    log.clear();
    // A startFailed event after the start is handled like a failed start: the device playback
    // gives way to one on the default output.
    audio.current()->send({AudioPlaybackEvent::Kind::startFailed, kRefused});
    support::runPending();

    EXPECT_EQ(audio.current()->device, std::nullopt);
    EXPECT_EQ(engine->playing(), (RingEngine::Playing{RingTone::fleet, 1.0, std::nullopt}));
    EXPECT_THAT(log.messages(), ElementsAre("ring engine start failed: Connection refused",
                                            "ring start tone=fleet device=default running=true"));

    // On the default output a refusal is final.
    log.clear();
    audio.current()->send({AudioPlaybackEvent::Kind::startFailed, kRefused});
    support::runPending();
    EXPECT_EQ(engine->playing(), std::nullopt);
    EXPECT_EQ(audio.current(), nullptr);
    EXPECT_THAT(log.messages(), ElementsAre("ring engine start failed: Connection refused"));
}

TEST_F(RingEngineTest, ALateRefusalOfAReplacedPlaybackIsIgnored) {
    engine->start(RingTone::fleet, 1.0, std::nullopt);
    // The refusal is queued for the fleet playback, which the recruiting start replaces before it
    // is handled. The new playback keeps running.
    audio.current()->send({AudioPlaybackEvent::Kind::startFailed, kRefused});
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    support::runPending();
    EXPECT_EQ(engine->playing(), (RingEngine::Playing{RingTone::recruiting, 1.0, std::nullopt}));
    EXPECT_TRUE(audio.current()->running);
}

TEST(AudioDevicesTest, ListsDevicesWithAUidAndANameInTheSystemsOrder) {
    FakeAudioSystem audio;
    // Entries with an empty UID or an empty name are left out, and both b-sink entries are listed
    // in system order. deviceID returns the first match, so b-sink gives 4 rather than 6.
    audio.devices = {{4, "b-sink", "B"},
                     {2, "", "No UID"},
                     {5, "no-name", ""},
                     {1, "a-sink", "A"},
                     {6, "b-sink", "B again"}};
    EXPECT_THAT(AudioDevices::outputDevices(audio),
                ElementsAre(AudioDevices::Device{"b-sink", "B"},
                            AudioDevices::Device{"a-sink", "A"},
                            AudioDevices::Device{"b-sink", "B again"}));
    EXPECT_EQ(AudioDevices::deviceID(audio, "b-sink"), 4u);
    EXPECT_EQ(AudioDevices::deviceID(audio, "a-sink"), 1u);
    EXPECT_EQ(AudioDevices::deviceID(audio, "missing"), std::nullopt);
    EXPECT_EQ(AudioDevices::deviceID(audio, ""), std::nullopt);

    // With no devices the list is empty.
    audio.devices.clear();
    EXPECT_THAT(AudioDevices::outputDevices(audio), IsEmpty());
}

} // namespace
} // namespace ostral

namespace ostral {
namespace {

// Same fixture as RingEngineTest, used for prepare, which holds a playback paused ahead of a
// start.
class RingStandbyTest : public RingEngineTest {};

TEST_F(RingStandbyTest, APreparedPlaybackIsResumedByAStartAndRewoundByAStop) {
    // prepare opens one paused playback on device 7, already filled from frame 0, and nothing
    // counts as playing yet.
    engine->prepare(RingTone::recruiting, 0.8, std::string("usb-headset"));
    ASSERT_EQ(audio.playbacks().size(), 1u);
    auto* held = audio.current();
    EXPECT_EQ(held->prepares, 1);
    EXPECT_TRUE(held->paused);
    EXPECT_EQ(held->device, 7u);
    EXPECT_EQ(held->pull(480), expectedSamples(RingTone::recruiting, 0.8, 48000.0, 0, 480));
    EXPECT_FALSE(engine->playing().has_value());

    // A start that matches what was prepared resumes that playback instead of opening another.
    engine->start(RingTone::recruiting, 0.8, std::string("usb-headset"));
    EXPECT_EQ(audio.playbacks().size(), 1u) << "the held playback rings, none is made";
    EXPECT_EQ(held->resumes, 1);
    EXPECT_FALSE(held->paused);
    EXPECT_TRUE(log.contains("ring start tone=recruiting device=usb-headset running=true"));

    // Stopping the held playback rewinds and pauses it rather than releasing it.
    engine->stop();
    EXPECT_TRUE(log.contains("ring stop"));
    EXPECT_EQ(held->rewinds, 1);
    EXPECT_TRUE(held->paused);
    EXPECT_FALSE(held->released);
    EXPECT_EQ(held->pull(480), expectedSamples(RingTone::recruiting, 0.8, 48000.0, 0, 480))
        << "a stop refills from the start of the tone";

    // A stop while the held playback waits changes nothing.
    log.clear();
    engine->stop();
    EXPECT_EQ(held->rewinds, 1);
    EXPECT_THAT(log.messages(), IsEmpty());

    // Only release frees the held playback and clears standby().
    engine->release();
    EXPECT_TRUE(held->released);
    EXPECT_FALSE(engine->standby().has_value());
}

// Starts that differ from what is held: another tone or volume rewinds the held playback to it;
// another device opens a playback of its own, and the stop brings the held one back.
TEST_F(RingStandbyTest, AStartThatDiffersFromWhatIsHeld) {
    struct Case {
        const char* name;
        RingTone tone;
        double volume;
        std::optional<std::string> device;
        bool reusesHeld;
    };
    const std::vector<Case> cases{
        {"other tone", RingTone::fleet, 0.8, std::string("usb-headset"), true},
        {"other volume", RingTone::recruiting, 0.4, std::string("usb-headset"), true},
        {"other device", RingTone::recruiting, 0.8, std::string("hdmi-out"), false},
        {"default output", RingTone::recruiting, 0.8, std::nullopt, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A fresh audio system per case starts the playback count at zero. `ring` is declared
        // after it, so it is destroyed first.
        FakeAudioSystem fresh;
        fresh.devices = audio.devices;
        const auto ring = std::make_shared<RingEngine>(fresh, time);
        ring->prepare(RingTone::recruiting, 0.8, std::string("usb-headset"));
        ring->start(each.tone, each.volume, each.device);
        const auto* playing = fresh.current();
        EXPECT_EQ(fresh.playbacks().size(), each.reusesHeld ? 1u : 2u);
        // Whichever playback rings, its samples are the new tone and volume from frame 0.
        EXPECT_EQ(playing->pull(480), expectedSamples(each.tone, each.volume, 48000.0, 0, 480));
        EXPECT_TRUE(playing->running);
        EXPECT_FALSE(playing->paused);

        // After the stop, the current playback is the held one again: paused on device 7, with the
        // prepared tone and volume from frame 0, even when the ring changed them.
        ring->stop();
        const auto* held = fresh.current();
        EXPECT_TRUE(held->paused);
        EXPECT_EQ(held->device, 7u);
        EXPECT_EQ(held->pull(480), expectedSamples(RingTone::recruiting, 0.8, 48000.0, 0, 480));
        ring->release();
    }
}

TEST_F(RingStandbyTest, TheHeldPlaybackIsReopenedAfterADeviceChangeOrALostServer) {
    engine->prepare(RingTone::fleet, 1.0, std::nullopt);
    auto first = audio.playbacks().back();

    // A configuration change releases the held playback and opens a new paused one in its place.
    changeConfiguration();
    EXPECT_TRUE(first->released);
    ASSERT_EQ(audio.playbacks().size(), 2u);
    EXPECT_TRUE(audio.current()->paused);

    // The server refuses the stream it was creating; it is reopened when the devices come back.
    audio.failStart = kRefused;
    audio.current()->send({AudioPlaybackEvent::Kind::startFailed, kRefused});
    support::runPending();
    // With starts failing, the refusal leaves no current playback, and the failure is logged.
    EXPECT_EQ(audio.current(), nullptr);
    EXPECT_TRUE(log.contains("ring engine start failed: Connection refused"));

    audio.failStart.reset();
    // Once starts succeed again, the next configuration change reopens a paused held playback, and
    // a matching start then resumes it.
    changeConfiguration();
    ASSERT_NE(audio.current(), nullptr);
    EXPECT_TRUE(audio.current()->paused);
    engine->start(RingTone::fleet, 1.0, std::nullopt);
    EXPECT_FALSE(audio.current()->paused);
}

TEST_F(RingStandbyTest, AFailedResumeOpensAPlaybackThatRings) {
    engine->prepare(RingTone::recruiting, 1.0, std::nullopt);
    // The failing resume is logged, and a new playback is opened and started once, so the start
    // still rings.
    audio.failResume = kRefused;
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    EXPECT_TRUE(log.contains("ring engine resume failed: Connection refused; reopening"));
    ASSERT_EQ(audio.playbacks().size(), 2u);
    EXPECT_EQ(audio.current()->starts, 1);
    EXPECT_TRUE(audio.current()->running);
    EXPECT_TRUE(engine->playing().has_value());
}

} // namespace
} // namespace ostral
