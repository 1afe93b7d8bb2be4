/*
 * Keeps one PulseAudio context on the GLib main context, reconnecting a second after each loss,
 * and mirrors the server's default sink and sink list, reading both again on every sink or server
 * event. The list and a change counter live in a Connection shared by the system and by every
 * playback it makes, so a playback can look up sinks and hear of device changes by itself. Each
 * playback owns at most one mono float stream, fed by pulling samples from its render function
 * whenever the server asks for data; pausing corks the stream. Stream failures and device changes
 * reach the playback's owner as events.
 */
#include <OstralAdmin/Platform/Linux/PulseAudioSystem.h>
#include <OstralAdmin/Platform/Linux/PulseHandles.h>
#include <Support/GObjectPtr.h>
#include <Support/Log.h>
#include <Support/MainContext.h>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostral {

namespace {

// Built on first use, then reused for every message of this file.
const support::Logger& audioLog() {
    static const support::Logger log{support::kAppSubsystem, "calls"};
    return log;
}

// The wait between a loss of the server and the next attempt; a failed attempt schedules the next
// one the same way, so retries keep this pace until one succeeds.
constexpr guint kReconnectDelayMilliseconds = 1000;
// How far ahead of the sink the stream is kept filled: short, so that a stop or a move is heard
// at once, yet far from the underruns of a busy main loop.
constexpr pa_usec_t kTargetLatency = 50'000;

// libpulse strings may be null; they become empty strings so that comparisons and copies need no
// checks.
std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

// Without a context there is no error number to read, so the error is reported as PA_ERR_UNKNOWN.
AudioError contextError(pa_context* context) {
    const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return AudioError{text(pa_strerror(code)), code};
}

// Operations here are started and not followed; dropping the reference does not cancel them, so
// their callbacks still run. A null from a failed request is accepted.
void discard(pa_operation* operation) {
    if (operation) {
        pa_operation_unref(operation);
    }
}

using pulse::GlibMainloop;
using pulse::PulseContext;
using pulse::PulseStream;

} // namespace

// The one connection to the server, shared by the system and its playbacks (which may outlive
// it): the context, the sinks as last read, and the notification of their changes.
class PulseAudioSystem::Connection {
public:
    // One sink as last read: its index is the device ID handed out, its name is what a stream
    // connects to, and its rate is left out of the equality check in finishRefresh.
    struct Sink {
        std::uint32_t index = 0;
        std::string name;
        std::string description;
        std::uint32_t rate = 0;
    };

    // The main context is taken from the calling thread before the adapter is built on it, which
    // the member order ensures. The first attempt starts at once; a failure only schedules a
    // retry.
    Connection()
        : mainContext_(g_main_context_ref_thread_default(), support::kAdopt)
        , mainloop_(mainContext_.get()) {
        connect();
    }
    // The timer's callback and the context's callbacks both carry this object, so both are let go
    // before the members.
    ~Connection() {
        support::destroySource(reconnectTimer_);
        context_.reset();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The context when it is connected, for new streams; null otherwise.
    pa_context* readyContext() const { return connected_ ? context_.get() : nullptr; }
    bool isLoaded() const { return loaded_; }
    const std::vector<Sink>& sinks() const { return sinks_; }

    // Linear search over the committed list; the pointer stays valid only until the next reading
    // replaces the list.
    const Sink* sinkByIndex(std::uint32_t index) const {
        const auto found = std::find_if(sinks_.begin(), sinks_.end(),
                                        [index](const Sink& sink) { return sink.index == index; });
        return found == sinks_.end() ? nullptr : &*found;
    }
    // Same as sinkByIndex, keyed by name; used by playbacks, which keep a sink's name rather than
    // its index.
    const Sink* sinkByName(std::string_view name) const {
        const auto found = std::find_if(sinks_.begin(), sinks_.end(),
                                        [name](const Sink& sink) { return sink.name == name; });
        return found == sinks_.end() ? nullptr : &*found;
    }
    const std::string& defaultSink() const { return defaultSink_; }

    // The counter's value is dropped, so each announcement reaches the observer as a plain call.
    support::Subscription observe(std::function<void()> observer) {
        return changes_.observe(
            [observer = std::move(observer)](const std::uint64_t&) { observer(); });
    }

private:
    // Each attempt builds a new context and replaces the old one, whose callbacks PulseContext
    // withdraws as it drops it. A null server means the default server; NOAUTOSPAWN starts no
    // server when none runs, which is then an outage and a retry.
    void connect() {
        connected_ = false;
        context_ = PulseContext(mainloop_.api() ? pa_context_new(mainloop_.api(), "Ostral Admin")
                                                : nullptr);
        pa_context* context = context_.get();
        if (!context) {
            lose("cannot create an audio server connection");
            return;
        }
        pa_context_set_state_callback(context, &Connection::onContextState, this);
        pa_context_set_subscribe_callback(context, &Connection::onSubscription, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            lose(contextError(context).message);
        }
    }

    // The context is kept until the reconnection replaces it: it may be the one whose callback
    // is running now.
    void lose(const std::string& reason) {
        // All reading state is dropped, so the next READY begins a fresh reading instead of
        // waiting on answers that will not come.
        connected_ = false;
        loaded_ = false;
        refreshing_ = false;
        refreshAgain_ = false;
        // Only the first failure of an outage is logged; READY clears the flag, so a server that
        // stays away for minutes leaves one line.
        if (!outageLogged_) {
            audioLog().error("audio server unavailable: {}; retrying every second", reason);
            outageLogged_ = true;
        }
        scheduleReconnect();
        // Observers hear of the loss once: on later failed retries the lists are already empty and
        // nothing is announced.
        const bool hadDevices = !sinks_.empty() || !defaultSink_.empty();
        sinks_.clear();
        defaultSink_.clear();
        if (hadDevices) {
            announce();
        }
    }

    // lose can run more than once per outage; a second call finds the timer pending and adds none.
    void scheduleReconnect() {
        if (reconnectTimer_) {
            return;
        }
        reconnectTimer_ =
            support::GSourcePtr(g_timeout_source_new(kReconnectDelayMilliseconds), support::kAdopt);
        g_source_set_callback(reconnectTimer_.get(), &Connection::onReconnectTimer, this, nullptr);
        g_source_attach(reconnectTimer_.get(), mainContext_.get());
    }

    static gboolean onReconnectTimer(gpointer data) {
        auto* self = static_cast<Connection*>(data);
        // GLib holds the source while it dispatches; returning G_SOURCE_REMOVE destroys it.
        self->reconnectTimer_.reset();
        // With the timer cleared first, a connect that fails at once can schedule the next retry.
        self->connect();
        return G_SOURCE_REMOVE;
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<Connection*>(data);
        // Callbacks from a context other than the current one are ignored, so a late answer from a
        // replaced attempt changes nothing.
        if (context != self->context_.get()) {
            return;
        }
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->connected_ = true;
            if (self->outageLogged_) {
                audioLog().notice("audio server connected");
                self->outageLogged_ = false;
            }
            // Sink and server events are what onSubscription turns into readings; the subscription
            // is made on every READY, since each attempt has a new context.
            discard(
                pa_context_subscribe(context,
                                     static_cast<pa_subscription_mask_t>(
                                         PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                                     nullptr, nullptr));
            // The first reading; isLoaded stays false until it completes.
            self->refresh();
            break;
        case PA_CONTEXT_FAILED:
        // Both end this context; lose keeps it, and the retry replaces it.
        case PA_CONTEXT_TERMINATED:
            self->lose(contextError(context).message);
            break;
        default:
            break;
        }
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t event,
                               std::uint32_t /*index*/, void* data) {
        auto* self = static_cast<Connection*>(data);
        if (context != self->context_.get()) {
            return;
        }
        // Only the facility is looked at, not whether a sink was added, changed or removed, so
        // every sink or server event leads to a full reading.
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->refresh();
        }
    }

    // Reads the default sink and the sink list again. One reading at a time: a request while
    // one is under way is served by another reading right after it, so that answers from two
    // readings never mix.
    void refresh() {
        pa_context* context = readyContext();
        if (!context) {
            return;
        }
        // Requests during a reading fold into one follow-up: three events while a reading runs
        // give one more reading, not three.
        if (refreshing_) {
            refreshAgain_ = true;
            return;
        }
        refreshing_ = true;
        haveServerInfo_ = false;
        haveSinkList_ = false;
        pendingSinks_.clear();
        pendingDefault_.clear();
        // The sink list is asked for only when the server info request went out.
        pa_operation* server = pa_context_get_server_info(context, &Connection::onServerInfo, this);
        pa_operation* sinks =
            server ? pa_context_get_sink_info_list(context, &Connection::onSinkInfo, this)
                   : nullptr;
        if (!server || !sinks) {
            // The context is going down; its state callback follows.
            refreshing_ = false;
        }
        discard(server);
        discard(sinks);
    }

    static void onServerInfo(pa_context* /*context*/, const pa_server_info* info, void* data) {
        auto* self = static_cast<Connection*>(data);
        // A null info leaves the default empty rather than stale.
        self->pendingDefault_ = info ? text(info->default_sink_name) : std::string();
        self->haveServerInfo_ = true;
        self->finishRefresh();
    }

    static void onSinkInfo(pa_context* /*context*/, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Connection*>(data);
        // A negative eol means the list request failed: the entries gathered so far are dropped
        // and the reading completes with an empty list.
        if (eol < 0) {
            self->pendingSinks_.clear();
        }
        // A positive eol ends the list; each entry comes in its own call before it, so two sinks
        // mean three calls.
        if (eol != 0) {
            self->haveSinkList_ = true;
            self->finishRefresh();
            return;
        }
        if (info) {
            self->pendingSinks_.push_back(Sink{info->index, text(info->name),
                                               text(info->description), info->sample_spec.rate});
        }
    }

    void finishRefresh() {
        // The two answers may arrive in either order; only the second commits. After lose,
        // refreshing_ is false and late answers commit nothing.
        if (!refreshing_ || !haveServerInfo_ || !haveSinkList_) {
            return;
        }
        // The rate is left out, so a sink whose only change is its rate is committed without an
        // announcement.
        const auto sameDevice = [](const Sink& a, const Sink& b) {
            return a.index == b.index && a.name == b.name && a.description == b.description;
        };
        const bool changed = defaultSink_ != pendingDefault_ ||
                             !std::equal(sinks_.begin(), sinks_.end(), pendingSinks_.begin(),
                                         pendingSinks_.end(), sameDevice);
        sinks_ = std::move(pendingSinks_);
        pendingSinks_.clear();
        defaultSink_ = std::move(pendingDefault_);
        pendingDefault_.clear();
        refreshing_ = false;
        loaded_ = true;
        // The follow-up reading starts only after the new lists are committed, so observers
        // notified below see a complete state while it runs.
        if (refreshAgain_) {
            refreshAgain_ = false;
            refresh();
        }
        if (changed) {
            announce();
        }
    }

    // Each announcement sets a new counter value, one higher than the last.
    void announce() { changes_.set(changes_.get() + 1); }

    support::GMainContextPtr mainContext_;
    GlibMainloop mainloop_;
    PulseContext context_;
    // Set while a retry is pending; scheduleReconnect checks it so that none is added twice.
    support::GSourcePtr reconnectTimer_;
    bool connected_ = false;
    bool loaded_ = false;
    // Whether the current outage has been logged.
    bool outageLogged_ = false;
    // A reading is under way; refreshAgain_ records that one more was asked for during it.
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    // Which of the two answers of the current reading have arrived.
    bool haveServerInfo_ = false;
    bool haveSinkList_ = false;
    std::vector<Sink> sinks_;
    // The reading under way, kept apart from the committed lists until both answers are in.
    std::vector<Sink> pendingSinks_;
    std::string defaultSink_;
    std::string pendingDefault_;
    support::Observable<std::uint64_t> changes_{0};
};

namespace {

// One mono float stream. It is (re)created on start and restart; the render function and its
// state stay, so a restarted stream continues the sound.
class PulsePlayback final : public AudioPlayback {
public:
    // Every device change the connection announces is passed on as configurationChanged, through a
    // subscription held in deviceChanges_ for the playback's life.
    explicit PulsePlayback(std::shared_ptr<PulseAudioSystem::Connection> connection)
        : connection_(std::move(connection)) {
        deviceChanges_ = connection_->observe([this] {
            send({AudioPlaybackEvent::Kind::configurationChanged, {}});
        });
    }
    ~PulsePlayback() override { stream_.reset(); }
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    // The device ID is a sink index, checked against the list as last read; only the name is kept,
    // and streams opened later connect to it. A stream already open stays where it is.
    std::optional<AudioError> setDevice(DeviceID device) override {
        const auto* sink = connection_->sinkByIndex(device);
        if (!sink) {
            return AudioError{"no output device " + std::to_string(device), PA_ERR_NOENTITY};
        }
        sinkName_ = sink->name;
        return std::nullopt;
    }

    // Without a chosen device the server's default sink is looked up; 0 means the sink is not in
    // the list, for example while disconnected.
    double outputSampleRate() const override {
        const auto* sink =
            connection_->sinkByName(sinkName_ ? *sinkName_ : connection_->defaultSink());
        return sink ? static_cast<double>(sink->rate) : 0.0;
    }

    // Opens playing; prepare opens corked, so the stream fills and waits until resume.
    std::optional<AudioError> start(double sampleRate, AudioRenderFunction render) override {
        return open(sampleRate, std::move(render), false);
    }

    std::optional<AudioError> prepare(double sampleRate, AudioRenderFunction render) override {
        return open(sampleRate, std::move(render), true);
    }

    // Fails only when no stream is open or it has failed; a stream still being created takes the
    // uncork once it is ready.
    std::optional<AudioError> resume() override {
        if (!isRunning()) {
            return AudioError{"the playback is not open", PA_ERR_BADSTATE};
        }
        paused_ = false;
        applyPause();
        return std::nullopt;
    }

    // A null render function leaves everything as it was; otherwise the playback is left paused,
    // so the new sound starts only on resume.
    void rewind(AudioRenderFunction render) override {
        if (!render) {
            return;
        }
        render_ = std::move(render);
        paused_ = true;
        applyPause();
        // What the server holds was made by the old render function; the server asks for the
        // new sound as soon as it has dropped it.
        if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
            discard(pa_stream_flush(stream_.get(), nullptr, nullptr));
        }
    }

    bool isPaused() const override { return paused_; }

    std::optional<AudioError> restart() override {
        // Reuses the rate, render function and paused_ from the last start, prepare or rewind.
        if (!render_) {
            return AudioError{"the playback was never started", PA_ERR_BADSTATE};
        }
        // A stream that is still being created or is ready is kept as it is.
        if (isRunning()) {
            return std::nullopt;
        }
        return openStream();
    }

    bool isRunning() const override {
        // PA_STREAM_IS_GOOD holds for creating and ready streams, so a stream still being set up
        // counts as running.
        return stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()));
    }

    // Only the stream is dropped; render_ and the rate stay, so restart can open it again.
    void stop() override { stream_.reset(); }

    support::Subscription
    observe(std::function<void(const AudioPlaybackEvent&)> observer) override {
        return events_.observe(
            [observer = std::move(observer)](const Sent& sent) { observer(sent.event); });
    }

private:
    // Each event carries a serial, so two events of the same kind compare unequal under the
    // defaulted equality.
    struct Sent {
        std::uint64_t serial = 0;
        AudioPlaybackEvent event;
        bool operator==(const Sent&) const = default;
    };

    void send(AudioPlaybackEvent event) {
        events_.set(Sent{events_.get().serial + 1, std::move(event)});
    }

    std::optional<AudioError> open(double sampleRate, AudioRenderFunction render, bool paused) {
        // Written as a negation so that NaN, which fails every comparison, is refused too; the
        // rate must lie between 1 and PA_RATE_MAX.
        if (!(sampleRate >= 1.0 && sampleRate <= static_cast<double>(PA_RATE_MAX))) {
            return AudioError{"unsupported sample rate " + std::to_string(sampleRate),
                              PA_ERR_INVALID};
        }
        if (!render) {
            return AudioError{"no sound to play", PA_ERR_INVALID};
        }
        // Rounded to whole hertz: 44100.4 becomes 44100.
        rate_ = static_cast<std::uint32_t>(std::lround(sampleRate));
        render_ = std::move(render);
        paused_ = paused;
        return openStream();
    }

    // Corks or uncorks the stream as `paused_` asks. A stream that the server is still creating
    // takes it once it is ready.
    void applyPause() {
        // When corked_ already equals paused_ the server has the wanted state, so no request is
        // sent twice.
        if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY ||
            corked_ == paused_) {
            return;
        }
        corked_ = paused_;
        discard(pa_stream_cork(stream_.get(), paused_ ? 1 : 0, nullptr, nullptr));
    }

    std::optional<AudioError> openStream() {
        pa_context* context = connection_->readyContext();
        if (!context) {
            return AudioError{"the audio server is not connected", PA_ERR_CONNECTIONREFUSED};
        }
        // Native-endian 32-bit float, one channel, at the requested rate.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate_, 1};
        // Assigning drops any previous stream first, withdrawing its callbacks.
        stream_ = PulseStream(pa_stream_new(context, "Ring", &format, nullptr));
        if (!stream_) {
            return contextError(context);
        }
        // Each new stream starts as never ready, so onState can tell a refused stream from one cut
        // off later.
        everReady_ = false;
        pa_stream_set_state_callback(stream_.get(), &PulsePlayback::onState, this);
        pa_stream_set_write_callback(stream_.get(), &PulsePlayback::onWrite, this);
        // Only tlength is chosen here; -1 in the other fields lets the server choose them.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // The target latency in bytes of this format: at 48000 Hz and 4 bytes a frame, 50 ms is
        // 2400 frames or 9600 bytes.
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &format));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // A paused stream is made corked: the server asks for its first frames at once, so that
        // they wait at the sink, and the sink already runs at the stream's latency.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          (paused_ ? PA_STREAM_START_CORKED : 0));
        // Matches the START_CORKED flag, so applyPause on READY sends nothing when the stream is
        // already as wanted.
        corked_ = paused_;
        // Without a chosen sink the name is null and the server picks its default sink.
        if (pa_stream_connect_playback(stream_.get(), sinkName_ ? sinkName_->c_str() : nullptr,
                                       &attributes, flags, nullptr, nullptr) < 0) {
            const AudioError error = contextError(context);
            // The refused stream is dropped so that isRunning reports false and restart can try
            // again.
            stream_.reset();
            return error;
        }
        return std::nullopt;
    }

    static void onState(pa_stream* stream, void* data) {
        auto* self = static_cast<PulsePlayback*>(data);
        // Events from a stream that has since been replaced are ignored.
        if (stream != self->stream_.get()) {
            return;
        }
        switch (pa_stream_get_state(stream)) {
        // A pause change asked for while the stream was being created is applied here.
        case PA_STREAM_READY:
            self->everReady_ = true;
            self->applyPause();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // A stream that never played was refused; one that played was cut off from its
            // sink (killed, or the server went away), which its owner handles as a change of
            // the devices.
            if (self->everReady_) {
                self->send({AudioPlaybackEvent::Kind::configurationChanged, {}});
            } else {
                self->send({AudioPlaybackEvent::Kind::startFailed,
                            contextError(pa_stream_get_context(stream))});
            }
            break;
        default:
            break;
        }
    }

    // Fills exactly what the server asks for, straight into its own buffers.
    static void onWrite(pa_stream* stream, std::size_t bytes, void* data) {
        // The server may hand out less buffer than asked, so buffers are taken until the request
        // is met or less than one sample remains.
        auto* self = static_cast<PulsePlayback*>(data);
        while (bytes >= sizeof(float)) {
            void* buffer = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) {
                return;
            }
            // Never more than asked, and whole samples only: 4098 bytes become 4096, which is 1024
            // floats.
            size = std::min(size, bytes);
            size -= size % sizeof(float);
            if (size == 0) {
                // The buffer from begin_write is handed back unused.
                pa_stream_cancel_write(stream);
                return;
            }
            // The render function writes straight into the server's buffer; whatever it leaves in
            // the span is what gets played.
            self->render_(std::span<float>(static_cast<float*>(buffer), size / sizeof(float)));
            // Written right after the previous data; a failure ends this round.
            if (pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return;
            }
            bytes -= size;
        }
    }

    // Shared with the system, so the playback may outlive it.
    std::shared_ptr<PulseAudioSystem::Connection> connection_;
    // Starts at serial 0, so the first event sent has serial 1.
    support::Observable<Sent> events_{Sent{}};
    support::Subscription deviceChanges_;
    // Unset until setDevice; afterwards streams go to this sink name instead of the default.
    std::optional<std::string> sinkName_;
    std::uint32_t rate_ = 0;
    AudioRenderFunction render_;
    // Whether the current stream has reached READY.
    bool everReady_ = false;
    // What the owner asked for, and what the stream was last told.
    bool paused_ = false;
    bool corked_ = false;
    // Last, so that it goes first: its callbacks use everything above.
    PulseStream stream_;
};

} // namespace

// The connection starts its first attempt during construction.
PulseAudioSystem::PulseAudioSystem()
    : connection_(std::make_shared<Connection>()) {}

PulseAudioSystem::~PulseAudioSystem() = default;

// A copy of the list as last read; empty while disconnected or before the first reading completes.
std::vector<AudioSystem::OutputDevice> PulseAudioSystem::outputDevices() const {
    std::vector<OutputDevice> devices;
    for (const auto& sink : connection_->sinks()) {
        devices.push_back(OutputDevice{sink.index, sink.name, sink.description});
    }
    return devices;
}

// Each playback holds the connection, which keeps it alive past the system.
std::unique_ptr<AudioPlayback> PulseAudioSystem::makePlayback() {
    return std::make_unique<PulsePlayback>(connection_);
}

support::Subscription
PulseAudioSystem::observeConfigurationChanges(std::function<void()> observer) {
    return connection_->observe(std::move(observer));
}

// Turns false on every loss and true again once the first reading of a new connection completes.
bool PulseAudioSystem::isReady() const {
    return connection_->isLoaded();
}

} // namespace ostral
