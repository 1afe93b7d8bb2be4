/*
 * Builds the JavaScript the shell runs in the portal page. injectedScript installs a frozen
 * window.ostral object whose methods post typed messages to the page's webkit handler named
 * ostral. The event functions return scripts that dispatch ostral:-prefixed CustomEvents, whose
 * detail the page's `on` listeners receive. String values enter scripts through jsString, which
 * escapes them for a double-quoted literal and gives an empty literal for malformed UTF-8; JSON
 * details go through event, which falls back to an empty object.
 */
#include <OstralShellKit/BridgeScript.h>

#include <glib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

namespace ostral::BridgeScript {

namespace {

// The capabilities every page gets; capabilities() copies them and adds "ring" only while ringing
// is active.
constexpr std::array<std::string_view, 14> kBaseCapabilities = {
    "session", "nav",     "dial", "external", "signout", "adopt",  "quo",
    "pdf",     "palette", "scan", "tabs",     "files",   "beside", "notify",
};

// The length of the UTF-8 sequence starting at `index`, or 0 when it is not a well-formed one:
// truncated, overlong, a UTF-16 surrogate or beyond U+10FFFF are all refused, as a JSON writer
// would refuse them.
std::size_t utf8SequenceLength(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are refused as leads because they could only start overlong two-byte forms, and
    // continuation bytes 80 to BF cannot lead at all.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte of at least A0 to avoid overlong forms, and ED one of at most 9F,
        // which keeps out the surrogates: ED A0 80 (U+D800) gives 0.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs at least 90 against overlong forms, and F4 at most 8F, so F4 90 80 80, above
        // U+10FFFF, gives 0.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused.
    if (text.size() - index < length) {
        return 0;
    }
    // Only the second byte has a narrowed range; the others are plain continuation bytes.
    if (byte(index + 1) < low || byte(index + 1) > high) {
        return 0;
    }
    for (std::size_t next = index + 2; next < index + length; ++next) {
        if (byte(next) < 0x80 || byte(next) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendControlEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4U];
    out += hex[c & 0x0FU];
}

std::string arrayLiteral(const std::vector<std::string>& entries) {
    std::string literal = "[";
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (index > 0) {
            literal += ',';
        }
        // Each entry goes through jsString, so an entry with malformed UTF-8 appears as an empty
        // string.
        literal += jsString(entries[index]);
    }
    literal += ']';
    return literal;
}

// `name` and `detail` are pasted in as they stand: detail must already be a JavaScript expression,
// such as an object literal or JSON.
std::string dispatch(std::string_view name, std::string_view detail) {
    std::string script = "window.dispatchEvent(new CustomEvent('ostral:";
    script += name;
    script += "',{detail:";
    script += detail;
    script += "}))";
    return script;
}

std::string base64(std::string_view bytes) {
    const std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
    // An empty string when the encoder returns null.
    return encoded ? std::string(encoded.get()) : std::string();
}

} // namespace

std::vector<std::string> capabilities(bool ringActive) {
    std::vector<std::string> list(kBaseCapabilities.begin(), kBaseCapabilities.end());
    if (ringActive) {
        list.emplace_back("ring");
    }
    return list;
}

std::string injectedScript(const std::vector<std::string>& capabilities) {
    const std::string list = arrayLiteral(capabilities);
    std::string script;
    script += "(function(){";
    // A second injection finds window.ostral already defined and changes nothing.
    script += "if(window.ostral){return;}";
    script += "var webkit=window.webkit;";
    script += "var handlers=webkit&&webkit.messageHandlers;";
    script += "var handler=handlers&&handlers.ostral;";
    // Without the native handler the page gets no ostral object at all.
    script += "if(!handler){return;}";
    script += "var post=function(type,args){handler.postMessage({type:type,args:args||{}});};";
    // The initial ringing state comes from whether the capability list contains "ring";
    // ringEvent's ostral:ring event updates it afterwards, and details without a boolean `active`
    // are ignored.
    script += "var ringing=" + list + ".indexOf(\"ring\")!==-1;";
    script += "window.addEventListener('ostral:ring',function(e){var d=e.detail;"
              "if(d&&typeof d.active==='boolean'){ringing=d.active;}});";
    script += "var api={";
    script += "capabilities:Object.freeze(" + list + "),";
    script += "isRinging:function(){return ringing;},";
    script += "setNavigation:function(items){post('setNavigation',{items:items});},";
    script += "setActivePath:function(path){post('setActivePath',{path:path});},";
    script += "dial:function(e164){post('dial',{e164:e164});},";
    script += "openExternal:function(url){post('openExternal',{url:url});},";
    script += "signOut:function(){post('signOut',{});},";
    script += "focusQuo:function(){post('focusQuo',{});},";
    script += "openPdf:function(url,title){"
              "post('openPdf',{url:url,title:title==null?null:String(title)});},";
    script += "scan:function(o){var a=o||{};post('scan',{id:a.id,accept:a.accept});},";
    script += "notify:function(o){var a=o||{};"
              "post('notify',{id:a.id,title:a.title,body:a.body,path:a.path});},";
    script += "openWindow:function(o){var a=o||{};"
              "post('openWindow',{path:a.path,tab:!!a.tab,beside:!!a.beside});},";
    script += "adoptSession:function(s){var a=s||{};"
              "post('adoptSession',{access_token:a.access_token,refresh_token:a.refresh_token});},";
    // Returns a function that removes the listener it added.
    script += "on:function(event,cb){var type='ostral:'+event;"
              "var listener=function(e){cb(e.detail);};"
              "window.addEventListener(type,listener);"
              "return function(){window.removeEventListener(type,listener);};}";
    script += "};";
    // The property can be neither reassigned nor redefined, and both the API object and the
    // capability list are frozen.
    script += "Object.defineProperty(window,'ostral',"
              "{value:Object.freeze(api),writable:false,configurable:false,enumerable:false});";
    script += "})();";
    return script;
}

std::string jsString(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '"';
    std::size_t index = 0;
    while (index < text.size()) {
        const auto c = static_cast<unsigned char>(text[index]);
        // Quote and backslash get a backslash, and other bytes below 0x20 get escapes, while DEL
        // and printable ASCII pass as they are.
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
            ++index;
            continue;
        }
        if (c < 0x20) {
            appendControlEscape(literal, c);
            ++index;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, index);
        // One malformed sequence anywhere turns the whole result into an empty literal rather than
        // a partial one.
        if (length == 0) {
            return "\"\"";
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[index + 2]) & 0xFEU) == 0xA8) {
            // Masking the low bit lets A8 and A9 match together; JavaScript before ES2019 treats
            // these two as line terminators inside string literals.
            literal += static_cast<unsigned char>(text[index + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            literal.append(text.substr(index, length));
        }
        index += length;
    }
    literal += '"';
    return literal;
}

std::string navigateEvent(std::string_view path) {
    return dispatch("navigate", "{path:" + jsString(path) + "}");
}

std::string ringEvent(bool active) {
    return dispatch("ring", active ? "{active:true}" : "{active:false}");
}

std::string paletteEvent() {
    return dispatch("palette", "{}");
}

std::string scanEvent(std::string_view id, const ScanResult& result) {
    Json detail = {{"id", std::string(id)}};
    // A File result becomes name, type and base64 data; otherwise the Failed result's raw failure
    // name is sent as `error`.
    if (const auto* file = std::get_if<ScanResults::File>(&result)) {
        detail["file"] = {
            {"name", file->name}, {"type", file->mimeType}, {"base64", base64(file->data)}};
    } else {
        detail["error"] = std::string(std::get<ScanResults::Failed>(result).failure.rawValue());
    }
    return event("scan", detail);
}

std::string event(std::string_view name, const Json& detail) {
    std::string text;
    // dump writes strict JSON, which is also a valid JavaScript object literal for dispatch.
    try {
        text = detail.dump();
    } catch (const Json::exception&) {
        // Only text that is not UTF-8 makes the writer give up.
        text = "{}";
    }
    return dispatch(name, text);
}

std::string filesItemEvent(const Uuid& batch, std::size_t index, std::size_t count,
                           std::string_view name, std::string_view type, std::string_view data) {
    // Each file of a batch is its own event, marked with the uppercased batch id, its index and
    // the batch's count.
    const Json detail = {
        {"batch", batch.uppercased()},
        {"index", index},
        {"count", count},
        {"name", std::string(name)},
        {"type", std::string(type)},
        {"base64", base64(data)},
    };
    return event("files", detail);
}

std::string filesDoneEvent(const Uuid& batch, std::size_t skipped) {
    // The batch's closing event, with the number of files skipped.
    const Json detail = {{"batch", batch.uppercased()}, {"done", true}, {"skipped", skipped}};
    return event("files", detail);
}

} // namespace ostral::BridgeScript
