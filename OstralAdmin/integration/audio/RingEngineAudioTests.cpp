#include "AudioTestSupport.h"

#include <OstralAdmin/Calls/AudioDevices.h>
#include <OstralAdmin/Calls/CallNotifier.h>
#include <OstralAdmin/Calls/RingEngine.h>
#include <OstralAdmin/Platform/Linux/DBusNotificationServer.h>
#include <OstralAdmin/Platform/Linux/PulseAudioSystem.h>
#include <Support/Clock.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostral {
namespace {

using ::testing::Contains;
using namespace std::chrono_literals;

bool lists(const AudioSystem& audio, const std::string& uid) {
    const auto devices = AudioDevices::outputDevices(audio);
    return std::any_of(devices.begin(), devices.end(),
                       [&uid](const AudioDevices::Device& device) { return device.uid == uid; });
}

// A second null sink for the length of a test.
class ExtraSink {
public:
    ExtraSink(std::string name, const std::string& description)
        : name_(std::move(name))
        , module_(testing::loadNullSink(name_, description)) {}
    ~ExtraSink() { remove(); }
    ExtraSink(const ExtraSink&) = delete;
    ExtraSink& operator=(const ExtraSink&) = delete;

    bool loaded() const { return module_.has_value(); }
    const std::string& name() const { return name_; }
    bool remove() {
        if (!module_) {
            return false;
        }
        const bool removed = testing::unloadModule(*module_);
        module_.reset();
        return removed;
    }

private:
    std::string name_;
    std::optional<std::string> module_;
};

class RingEngineAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::useTestServices();
        // The client library keeps a cookie under HOME; keep it next to the server's.
        ::setenv("HOME", (testing::servicesDir() + "/pulse/home").c_str(), 1);
    }

    void SetUp() override {
        ASSERT_TRUE(support::iterateUntil([this] { return audio->isReady(); }))
            << "the test PulseAudio server did not answer";
    }

    void TearDown() override {
        engine->stop();
        engine.reset();
        audio.reset();
        // A D-Bus connection frees its subscriptions' data on a later turn of its context.
        support::iterateUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    support::ThreadDefaultContext context;
    support::SystemClock clock;
    std::unique_ptr<PulseAudioSystem> audio = std::make_unique<PulseAudioSystem>();
    std::shared_ptr<RingEngine> engine = std::make_shared<RingEngine>(*audio, clock);
};

TEST_F(RingEngineAudioTest, ListsTheSinksAndFollowsThemComingAndGoing) {
    EXPECT_THAT(AudioDevices::outputDevices(*audio),
                Contains(AudioDevices::Device{"test_sink", "Test-Null-Sink"}));
    EXPECT_TRUE(AudioDevices::deviceID(*audio, "test_sink").has_value());
    EXPECT_FALSE(AudioDevices::deviceID(*audio, "test_sink.monitor").has_value());

    int changes = 0;
    const auto subscription = audio->observeConfigurationChanges([&changes] { ++changes; });
    {
        ExtraSink second("listing_sink", "Second Sink");
        ASSERT_TRUE(second.loaded());
        ASSERT_TRUE(support::iterateUntil([this] { return lists(*audio, "listing_sink"); }));
        EXPECT_THAT(AudioDevices::outputDevices(*audio),
                    Contains(AudioDevices::Device{"listing_sink", "Second Sink"}));
        EXPECT_GE(changes, 1);
        EXPECT_NE(AudioDevices::deviceID(*audio, "listing_sink"),
                  AudioDevices::deviceID(*audio, "test_sink"));
    }
    const int beforeRemoval = changes;
    ASSERT_TRUE(support::iterateUntil([this] { return !lists(*audio, "listing_sink"); }));
    EXPECT_GT(changes, beforeRemoval);
    EXPECT_TRUE(lists(*audio, "test_sink"));
}

// The acceptance of the ring itself: what reaches the sink is the line's chord in 1.2-second
// bursts every 3 seconds with silence between, at the level the volume sets.
TEST_F(RingEngineAudioTest, RingsTheCadenceAtTheSetVolume) {
    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    support::LogCapture log;

    std::size_t from = recorder.size();
    engine->start(RingTone::recruiting, 1.0, std::string("test_sink"));
    EXPECT_TRUE(log.contains("ring start tone=recruiting device=test_sink running=true"));
    ASSERT_TRUE(support::iterateUntil(
        [&] { return testing::onset(recorder.samples(), from).has_value(); }));
    const std::size_t first = *testing::onset(recorder.samples(), from);
    ASSERT_TRUE(recorder.recordFor(5.0 - static_cast<double>(recorder.size() - first) /
                                             testing::kRecordRate));
    const auto& samples = recorder.samples();

    // Each burst is measured from its own start: on a loaded machine the monitor's recording can
    // skip or the server can play a moment of silence, so the second burst need not lie exactly
    // 3 seconds of samples after the first, and a burst's level may dip.
    const auto nextBurst =
        testing::onset(samples, first + static_cast<std::size_t>(2.5 * testing::kRecordRate));
    ASSERT_TRUE(nextBurst.has_value()) << "no second burst";
    const double period = static_cast<double>(*nextBurst - first) / testing::kRecordRate;
    EXPECT_GT(period, 2.6);
    EXPECT_LT(period, 3.6);
    for (const std::size_t start : {first, *nextBurst}) {
        SCOPED_TRACE(start == first ? "first burst" : "second burst");
        const auto burst = testing::window(samples, start, 0.02, 1.15);
        // Both notes sound through most of the burst, counted in tenths of a second so that a
        // moment the server played as silence does not hide the chord.
        for (const double note : {440.0, 480.0}) {
            int sounding = 0;
            for (int tenth = 0; tenth < 11; ++tenth) {
                const auto slice =
                    testing::window(samples, start, 0.02 + tenth * 0.1, 0.12 + tenth * 0.1);
                sounding += testing::toneAmplitude(slice, note) > 0.05 ? 1 : 0;
            }
            EXPECT_GE(sounding, 6) << note << " Hz";
        }
        EXPECT_LT(testing::toneAmplitude(burst, 520.0), 0.01);
        EXPECT_LT(testing::toneAmplitude(burst, 1000.0), 0.01);
    }
    // Silence before the second burst, however far a stall stretched the first one.
    const auto pause = testing::window(
        samples, *nextBurst - static_cast<std::size_t>(1.45 * testing::kRecordRate), 0.0, 1.4);
    EXPECT_LT(testing::peak(pause), 0.005);
    const double fullPeak = testing::peak(testing::window(samples, first, 0.0, 0.3));
    EXPECT_GT(fullPeak, 0.3);
    EXPECT_LT(fullPeak, 0.7);

    // Half the volume rebuilds from the start of a burst at half the level.
    from = recorder.size();
    engine->start(RingTone::recruiting, 0.5, std::string("test_sink"));
    ASSERT_TRUE(support::iterateUntil(
        [&] { return testing::onset(recorder.samples(), from).has_value(); }));
    const std::size_t second = *testing::onset(recorder.samples(), from);
    ASSERT_TRUE(recorder.recordFor(0.4));
    const double halfPeak = testing::peak(testing::window(recorder.samples(), second, 0.0, 0.3));
    EXPECT_NEAR(halfPeak / fullPeak, 0.5, 0.1);
}

TEST_F(RingEngineAudioTest, PlaysOnTheChosenSinkAndMovesToTheDefaultWhenItGoes) {
    ExtraSink chosen("ring_sink", "Ring Sink");
    ASSERT_TRUE(chosen.loaded());
    ASSERT_TRUE(support::iterateUntil([this] { return lists(*audio, "ring_sink"); }));
    testing::MonitorRecorder onDefault("test_sink");
    testing::MonitorRecorder onChosen("ring_sink");
    ASSERT_TRUE(onDefault.isRecording());
    ASSERT_TRUE(onChosen.isRecording());

    const std::size_t chosenFrom = onChosen.size();
    const std::size_t defaultFrom = onDefault.size();
    engine->start(RingTone::fleet, 1.0, std::string("ring_sink"));
    ASSERT_TRUE(onChosen.recordFor(1.0));
    const auto chosenOnset = testing::onset(onChosen.samples(), chosenFrom);
    ASSERT_TRUE(chosenOnset.has_value());
    const auto heard = testing::window(onChosen.samples(), *chosenOnset, 0.02, 0.8);
    // The decaying bursts average a little over 0.05 here when the machine is quiet; on a busy
    // one a component has measured as low as 0.025, so the floor only asks for the tone to be
    // clearly there, above the other tone's bound below.
    EXPECT_GT(testing::toneAmplitude(heard, 520.0), 0.015);
    EXPECT_GT(testing::toneAmplitude(heard, 580.0), 0.015);
    EXPECT_LT(testing::toneAmplitude(heard, 440.0), 0.01);
    EXPECT_LT(testing::peak(std::span<const float>(onDefault.samples()).subspan(defaultFrom)),
              0.005);

    support::LogCapture log;
    const std::size_t movedFrom = onDefault.size();
    ASSERT_TRUE(chosen.remove());
    ASSERT_TRUE(support::iterateUntil([&] {
        return engine->playing() && !engine->playing()->deviceUID &&
               testing::onset(onDefault.samples(), movedFrom).has_value();
    })) << "the ring did not move to the default output";
    EXPECT_TRUE(log.contains("ring start tone=fleet device=default running=true"));
    const std::size_t movedOnset = *testing::onset(onDefault.samples(), movedFrom);
    ASSERT_TRUE(onDefault.recordFor(0.9));
    const auto moved = testing::window(onDefault.samples(), movedOnset, 0.02, 0.8);
    EXPECT_GT(testing::toneAmplitude(moved, 520.0), 0.015);
    EXPECT_GT(testing::toneAmplitude(moved, 580.0), 0.015);
    ASSERT_TRUE(engine->playing().has_value());
    EXPECT_EQ(engine->playing()->tone, RingTone::fleet);
}

TEST_F(RingEngineAudioTest, StopSilencesTheSink) {
    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    const std::size_t from = recorder.size();
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    ASSERT_TRUE(support::iterateUntil(
        [&] { return testing::onset(recorder.samples(), from).has_value(); }));
    ASSERT_TRUE(recorder.recordFor(0.2));
    engine->stop();
    // What was already in the server's buffers plays out within the latency; after that, silence.
    ASSERT_TRUE(recorder.recordFor(0.3));
    const std::size_t after = recorder.size();
    ASSERT_TRUE(recorder.recordFor(0.5));
    EXPECT_LT(testing::peak(std::span<const float>(recorder.samples()).subspan(after)), 0.005);
}

// The server restarting under a running shell: the outage is logged once, the devices come
// back, and the next ring plays.
TEST_F(RingEngineAudioTest, ReconnectsWhenTheServerComesBack) {
    support::LogCapture log;
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    ASSERT_TRUE(engine->playing().has_value());

    const std::string script = std::string(OSTRAL_SOURCE_DIR) + "/OstralAdmin/testing/pulse-server";
    const std::string dir = testing::servicesDir() + "/pulse";
    const gchar* stop[] = {script.c_str(), "stop", "--dir", dir.c_str(), nullptr};
    const gchar* start[] = {script.c_str(), "start", "--dir", dir.c_str(), nullptr};
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(stop), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(support::iterateUntil([this] { return !audio->isReady(); }));
    EXPECT_TRUE(AudioDevices::outputDevices(*audio).empty());
    // With the server gone the ring cannot be rebuilt anywhere: it falls silent.
    ASSERT_TRUE(support::iterateUntil([this] { return !engine->playing(); }));
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(start), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));

    ASSERT_TRUE(support::iterateUntil([this] { return lists(*audio, "test_sink"); }, 5s));
    EXPECT_TRUE(log.contains("audio server connected"));
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.starts_with("audio server unavailable");
                            }),
              1);

    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    const std::size_t from = recorder.size();
    engine->start(RingTone::recruiting, 1.0, std::string("test_sink"));
    ASSERT_TRUE(support::iterateUntil(
        [&] { return testing::onset(recorder.samples(), from).has_value(); }));
}

TEST(PulseAudioSystemWithoutServer, ListsNothingRefusesPlaybacksAndLogsOnce) {
    testing::useTestServices();
    const std::string missing = testing::servicesDir() + "/pulse/missing-socket";
    const std::string previous = std::getenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", ("unix:" + missing).c_str(), 1);
    support::ThreadDefaultContext context;
    support::LogCapture log;
    support::SystemClock clock;
    {
        PulseAudioSystem audio;
        auto engine = std::make_shared<RingEngine>(audio, clock);
        ASSERT_TRUE(
            support::iterateUntil([&] { return log.contains("audio server unavailable"); }));
        EXPECT_TRUE(AudioDevices::outputDevices(audio).empty());
        engine->start(RingTone::recruiting, 1.0, std::string("test_sink"));
        EXPECT_FALSE(engine->playing().has_value());
        EXPECT_TRUE(log.contains("ring engine start failed: the audio server is not connected"));
        // Two more attempts to reconnect, neither of them logged again.
        support::iterateUntil([] { return false; }, 2200ms);
        const auto messages = log.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& message) {
                                    return message.starts_with("audio server unavailable");
                                }),
                  1);
    }
    ::setenv("PULSE_SERVER", previous.c_str(), 1);
}

// How many playback streams the test server holds; the recorder's is a record stream and does
// not count.
std::optional<int> playbackStreams() {
    const auto listed = testing::pactl({"list", "short", "sink-inputs"});
    if (!listed) {
        return std::nullopt;
    }
    return static_cast<int>(std::count(listed->begin(), listed->end(), '\n'));
}

// Seconds from `from` (the recorder's size when the ring was asked for) to the first sound.
std::optional<double> secondsToSound(testing::MonitorRecorder& recorder, std::size_t from) {
    if (!support::iterateUntil(
            [&] { return testing::onset(recorder.samples(), from).has_value(); })) {
        return std::nullopt;
    }
    return static_cast<double>(*testing::onset(recorder.samples(), from) - from) /
           testing::kRecordRate;
}

// The recorder hands over 20 ms fragments, so a sound that reaches the sink at once shows within
// a few of them; a stream that waits for the sink's queued silence shows after about 2 s. The
// bound sits between the two with room for a machine busy with other tests (a sanitizer build
// beside a web engine measured 0.32 s); the alert benchmark measures how soon it really is.
constexpr double kHeardAtOnce = 0.8;

TEST_F(RingEngineAudioTest, APreparedRingWaitsSilentlyAndIsHeardAtOnce) {
    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    engine->prepare(RingTone::recruiting, 1.0, std::string("test_sink"));
    ASSERT_TRUE(support::iterateUntil([] { return playbackStreams() == 1; }));
    std::size_t from = recorder.size();
    ASSERT_TRUE(recorder.recordFor(0.3));
    EXPECT_LT(testing::peak(testing::window(recorder.samples(), from, 0.0, 0.3)), 0.001)
        << "a prepared ring must not be heard";

    // The first ring, a ring after a stop (the stream was refilled from the start of the tone)
    // and a ring of the other tone (refilled with it) are each heard at once.
    for (const RingTone tone : {RingTone::recruiting, RingTone::recruiting, RingTone::fleet}) {
        SCOPED_TRACE(tone.rawValue());
        from = recorder.size();
        engine->start(tone, 1.0, std::string("test_sink"));
        const auto latency = secondsToSound(recorder, from);
        ASSERT_TRUE(latency.has_value());
        EXPECT_LT(*latency, kHeardAtOnce);
        ASSERT_TRUE(recorder.recordFor(0.5));
        EXPECT_GT(testing::peak(testing::window(
                      recorder.samples(), *testing::onset(recorder.samples(), from), 0.0, 0.3)),
                  0.3);
        engine->stop();
        ASSERT_TRUE(recorder.recordFor(0.2));
        from = recorder.size();
        ASSERT_TRUE(recorder.recordFor(0.3));
        EXPECT_LT(testing::peak(testing::window(recorder.samples(), from, 0.0, 0.3)), 0.001);
        EXPECT_EQ(playbackStreams(), 1) << "a stop keeps the prepared stream";
    }

    engine->release();
    EXPECT_TRUE(support::iterateUntil([] { return playbackStreams() == 0; }));
}

// Streams that are let go of while the server is still creating them, which it answers a moment
// later: nothing may stay behind on the server.
TEST_F(RingEngineAudioTest, AStreamLetGoWhileBeingCreatedLeavesNothingOnTheServer) {
    const std::vector<std::pair<const char*, std::function<void(RingEngine&)>>> cases{
        {"start then stop",
         [](RingEngine& ring) {
             ring.start(RingTone::recruiting, 1.0, std::nullopt);
             ring.stop();
         }},
        {"prepare then release",
         [](RingEngine& ring) {
             ring.prepare(RingTone::fleet, 1.0, std::nullopt);
             ring.release();
         }},
        {"start on two devices in a row",
         [](RingEngine& ring) {
             ring.start(RingTone::recruiting, 1.0, std::nullopt);
             ring.start(RingTone::fleet, 0.5, std::string("test_sink"));
             ring.stop();
         }},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(playbackStreams(), 0);
        steps(*engine);
        // The server's answers arrive within a few main-loop rounds.
        support::iterateUntil([] { return false; }, 300ms);
        EXPECT_EQ(playbackStreams(), 0);
    }
}

// A notification server on buses of the test's own, so that it can be stopped (SIGSTOP) without
// touching the fixture's.
class PrivateBuses {
public:
    PrivateBuses() {
        char pattern[] = "/tmp/ostral-buses-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) {
            dir_ = made;
        }
        started_ = !dir_.empty() && run("start");
    }
    ~PrivateBuses() {
        resume();
        if (!dir_.empty()) {
            run("stop");
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    PrivateBuses(const PrivateBuses&) = delete;
    PrivateBuses& operator=(const PrivateBuses&) = delete;

    bool started() const { return started_; }
    std::string address() const { return "unix:path=" + dir_ + "/session.sock"; }
    bool stopServer() { return signal(SIGSTOP); }
    bool resume() { return signal(SIGCONT); }

private:
    bool run(const char* command) {
        const std::string script =
            std::string(OSTRAL_SOURCE_DIR) + "/OstralAdmin/testing/test-buses";
        std::vector<gchar*> argv{const_cast<gchar*>(script.c_str()), const_cast<gchar*>(command),
                                 const_cast<gchar*>("--dir"), dir_.data(), nullptr};
        gint status = 0;
        return g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                            nullptr, nullptr, &status, nullptr) &&
               g_spawn_check_wait_status(status, nullptr);
    }
    bool signal(int number) {
        std::ifstream file(dir_ + "/notifyd.pid");
        pid_t pid = 0;
        return started_ && (file >> pid) && pid > 0 && ::kill(pid, number) == 0;
    }

    std::string dir_;
    bool started_ = false;
};

support::Task<void> setUpNotifier(std::shared_ptr<CallNotifier> notifier, bool& answering) {
    answering = co_await notifier->setUp();
}

// What the call center does when a call arrives while the notification server hangs: the ring is
// asked for first, then the notification. The ring must be heard at its usual latency, the main
// loop must keep turning, and the stream must be gone from the server once the ring ends.
TEST_F(RingEngineAudioTest, AHungNotificationServerNeitherDelaysTheRingNorHoldsTheMainLoop) {
    PrivateBuses buses;
    ASSERT_TRUE(buses.started());
    const std::string fixtureBus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", buses.address().c_str(), 1);
    support::LogCapture log;
    DBusNotificationServer server({std::chrono::milliseconds(1000), std::chrono::seconds(60)});
    const auto notifier = std::make_shared<CallNotifier>(server);
    bool answering = false;
    const support::TaskHandle setUp = support::spawn(setUpNotifier(notifier, answering));
    ASSERT_TRUE(support::iterateUntil([&] { return setUp.isDone(); }));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", fixtureBus.c_str(), 1);
    ASSERT_TRUE(answering);

    testing::MonitorRecorder recorder("test_sink");
    ASSERT_TRUE(recorder.isRecording());
    engine->prepare(RingTone::recruiting, 1.0, std::nullopt);
    ASSERT_TRUE(support::iterateUntil([] { return playbackStreams() == 1; }));
    ASSERT_TRUE(buses.stopServer());

    // The longest pause of the main loop, seen by a timer that fires every 10 ms.
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    const support::GSourcePtr ticker(g_timeout_source_new(10), support::kAdopt);
    g_source_set_callback(
        ticker.get(),
        [](gpointer data) -> gboolean {
            auto* state = static_cast<std::pair<std::chrono::steady_clock::time_point*,
                                                std::chrono::steady_clock::duration*>*>(data);
            const auto now = std::chrono::steady_clock::now();
            *state->second = std::max(*state->second, now - *state->first);
            *state->first = now;
            return G_SOURCE_CONTINUE;
        },
        new std::pair(&last, &longest),
        [](gpointer data) {
            delete static_cast<std::pair<std::chrono::steady_clock::time_point*,
                                         std::chrono::steady_clock::duration*>*>(data);
        });
    g_source_attach(ticker.get(), g_main_context_get_thread_default());

    LiveCall call;
    call.id = Uuid::random();
    call.createdAt = dateFromUnixSeconds(1'714'571'110);
    call.line = "recruiting";
    call.callerNumber = "+15551234567";
    const std::size_t from = recorder.size();
    engine->start(RingTone::recruiting, 1.0, std::nullopt);
    notifier->update({ActiveCall{call, call.createdAt}}, {});
    const auto latency = secondsToSound(recorder, from);
    ASSERT_TRUE(latency.has_value());
    EXPECT_LT(*latency, kHeardAtOnce);

    ASSERT_TRUE(
        support::iterateUntil([&] { return log.contains("notification server not answering"); }));
    EXPECT_TRUE(server.isQuiet());
    // A second call meanwhile is not tried on the server: it fails at once.
    LiveCall second = call;
    second.id = Uuid::random();
    notifier->update({ActiveCall{call, call.createdAt}, ActiveCall{second, call.createdAt}}, {});
    support::runPending();
    EXPECT_TRUE(log.contains("notification post failed " + second.id.lowercased().substr(0, 8)));
    ASSERT_TRUE(recorder.recordFor(0.5));
    // A main loop held by the server waits out its call timeout of a second; a loaded machine
    // running the other tests beside this one stalls it for a tenth of a second now and then.
    EXPECT_LT(std::chrono::duration<double>(longest).count(), 0.3) << "the main loop was held up";
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.starts_with("notification server not answering");
                            }),
              1);

    notifier->update({}, {});
    engine->stop();
    engine->release();
    g_source_destroy(ticker.get());
    EXPECT_TRUE(support::iterateUntil([] { return playbackStreams() == 0; }));
}

} // namespace
} // namespace ostral
