/*
 * Parses JSON with nlohmann's non-throwing parser and a depth callback, so both bad text and
 * nesting past kMaxJsonDepth come back as a JsonTextFault.
 */
#include <Base/JsonText.h>

namespace ostral {

Result<nlohmann::json, JsonTextFault> parseJsonText(std::string_view text) {
    bool tooDeep = false;
    auto limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxJsonDepth) {
            tooDeep = true;
        }
        return !tooDeep;
    };
    nlohmann::json value = nlohmann::json::parse(text, limitDepth, /*allow_exceptions=*/false);
    // Checked before is_discarded, because refusing a deep value also discards the whole result;
    // deep text therefore reports tooDeep, not invalid.
    if (tooDeep) {
        return Unexpected{JsonTextFault::tooDeep};
    }
    if (value.is_discarded()) {
        return Unexpected{JsonTextFault::invalid};
    }
    return value;
}

} // namespace ostral
