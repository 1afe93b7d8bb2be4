/*
 * Turns one WebSocket text frame into a PhoenixMessage and back, in either serializer.
 * decodePhoenixFrame first refuses oversized or too deeply nested text, then parses without
 * exceptions and hands the five parts to fromParts, which checks their types in a fixed order.
 * Every refusal goes through fail, which keeps whatever topic and refs it could read so the
 * session can still answer the sender on that topic. encodePhoenixFrame is the inverse and does
 * not report errors.
 */
#include "RealtimeFrame.h"

namespace ostral::devstack {
namespace {

// Frames larger than this are refused unread; the WebSocket layer limits them as well.
constexpr std::size_t maxFrameBytes = 1 << 20;
// Phoenix messages nest a few levels; a join payload perhaps five. Anything far deeper is an
// attack on the parser or on whoever later prints the value.
constexpr int maxNesting = 32;

// Counts bracket depth outside string literals without parsing, so a hostile frame is refused
// before the recursive parser sees it. Backslash escapes inside strings are skipped, so brackets
// inside a quoted value add no depth. A closer at depth zero is ignored rather than driving the
// count negative; malformed text is left for the parser to reject. Example: 33 opening brackets in
// a row return true at the 33rd.
bool nestsTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// A ref is a string or null; anything else is not a ref.
bool readRef(const nlohmann::json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (value.is_string()) {
        out = value.get<std::string>();
        return true;
    }
    // On failure `out` is left as it was, so the caller decides what an unreadable ref means.
    return false;
}

Unexpected<FrameError> fail(std::string reason, const nlohmann::json* topic = nullptr,
                            const nlohmann::json* joinRef = nullptr,
                            const nlohmann::json* ref = nullptr) {
    // All optional fields start empty and each is filled only when its part was passed and has the
    // right type, so a numeric ref stays nullopt instead of making the error itself fail.
    FrameError error{std::move(reason), std::nullopt, std::nullopt, std::nullopt};
    if (topic != nullptr && topic->is_string()) {
        error.topic = topic->get<std::string>();
    }
    if (joinRef != nullptr) {
        readRef(*joinRef, error.joinRef);
    }
    if (ref != nullptr) {
        readRef(*ref, error.ref);
    }
    return Unexpected{std::move(error)};
}

// Topic is checked first so that every later refusal can carry it; refs are checked before event,
// so a bad ref is reported even when the event is also bad. Null joinRef or ref pointers mean the
// frame had no such key and leave that ref nullopt.
Result<PhoenixMessage, FrameError> fromParts(const nlohmann::json* joinRef,
                                             const nlohmann::json* ref, const nlohmann::json& topic,
                                             const nlohmann::json& event,
                                             const nlohmann::json& payload) {
    PhoenixMessage message;
    if (!topic.is_string()) {
        return fail("topic must be a string", &topic, joinRef, ref);
    }
    message.topic = topic.get<std::string>();
    if ((joinRef != nullptr && !readRef(*joinRef, message.joinRef)) ||
        (ref != nullptr && !readRef(*ref, message.ref))) {
        return fail("refs must be strings or null", &topic, joinRef, ref);
    }
    if (!event.is_string()) {
        return fail("event must be a string", &topic, joinRef, ref);
    }
    message.event = event.get<std::string>();
    if (!payload.is_object()) {
        return fail("payload must be an object", &topic, joinRef, ref);
    }
    message.payload = payload;
    return message;
}

} // namespace

std::optional<RealtimeVsn> realtimeVsn(std::optional<std::string_view> param) {
    // Only the exact texts "1.0.0" and "2.0.0" are accepted; "2.0", for example, gives nullopt.
    if (!param || *param == "1.0.0") {
        return RealtimeVsn::v1;
    }
    if (*param == "2.0.0") {
        return RealtimeVsn::v2;
    }
    return std::nullopt;
}

Result<PhoenixMessage, FrameError> decodePhoenixFrame(std::string_view text, RealtimeVsn vsn) {
    // Measured on the raw byte count, before any scanning.
    if (text.size() > maxFrameBytes) {
        return fail("frame is too large");
    }
    if (nestsTooDeeply(text)) {
        return fail("frame nests too deeply");
    }
    // With exceptions off, invalid JSON yields a discarded value instead of throwing.
    const auto frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded()) {
        return fail("frame is not JSON");
    }
    if (vsn == RealtimeVsn::v2) {
        if (!frame.is_array()) {
            return fail("frame must be an array [join_ref, ref, topic, event, payload]");
        }
        // A wrong-length array still keeps whatever leading parts exist: ["1","2","realtime:x"]
        // fails with joinRef "1", ref "2" and topic "realtime:x", so the error reply reaches that
        // channel.
        if (frame.size() != 5) {
            const nlohmann::json* topic = frame.size() > 2 ? &frame[2] : nullptr;
            const nlohmann::json* joinRef = !frame.empty() ? &frame[0] : nullptr;
            const nlohmann::json* ref = frame.size() > 1 ? &frame[1] : nullptr;
            return fail("frame must have 5 elements", topic, joinRef, ref);
        }
        return fromParts(&frame[0], &frame[1], frame[2], frame[3], frame[4]);
    }
    if (!frame.is_object()) {
        return fail("frame must be an object {topic, event, payload, ref}");
    }
    // Returns a pointer into `frame`, or nullptr for an absent key; a key holding null still gives
    // a pointer, which readRef treats as no ref.
    const auto field = [&frame](const char* key) -> const nlohmann::json* {
        const auto found = frame.find(key);
        return found == frame.end() ? nullptr : &*found;
    };
    const nlohmann::json* topic = field("topic");
    const nlohmann::json* event = field("event");
    const nlohmann::json* payload = field("payload");
    if (topic == nullptr || event == nullptr || payload == nullptr) {
        // The refs are looked up here as well so the error keeps them.
        return fail("frame must have topic, event and payload", topic, field("join_ref"),
                    field("ref"));
    }
    return fromParts(field("join_ref"), field("ref"), *topic, *event, *payload);
}

std::string encodePhoenixFrame(const PhoenixMessage& message, RealtimeVsn vsn) {
    const auto ref = [](const std::optional<std::string>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    if (vsn == RealtimeVsn::v2) {
        // The replace handler writes invalid UTF-8 in strings as replacement characters instead of
        // throwing.
        return nlohmann::json::array({ref(message.joinRef), ref(message.ref), message.topic,
                                      message.event, message.payload})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Only `ref` is written in the object form; joinRef is dropped.
    return nlohmann::json{{"topic", message.topic},
                          {"event", message.event},
                          {"payload", message.payload},
                          {"ref", ref(message.ref)}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace ostral::devstack
