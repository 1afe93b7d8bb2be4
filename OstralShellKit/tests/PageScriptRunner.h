#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

// Runs the scripts the shell hands to the page in Node, against a stand-in for the page's
// `window`: an EventTarget (so CustomEvent dispatch and listeners behave as in a browser) with
// the "ostral" message handler, whose posts are collected in `posted`, and a `localStorage` kept
// in a Map. A test appends its own statements and compares what they print.
namespace ostral::testing {

inline bool nodeAvailable() {
    return std::system("command -v node >/dev/null 2>&1") == 0;
}

// `withHandler` false leaves out `window.webkit`, as in a browser outside the shell.
inline std::string pagePrelude(bool withHandler = true) {
    std::string prelude = "const window = new EventTarget();\n"
                          "const posted = [];\n"
                          "const stored = new Map();\n"
                          "const localStorage = {\n"
                          "  setItem(k, v) { stored.set(String(k), String(v)); },\n"
                          "  removeItem(k) { stored.delete(String(k)); },\n"
                          "};\n"
                          // Undefined members are shown, not dropped, so that a test can tell
                          // an undefined argument from a missing one.
                          "const show = (v) => JSON.stringify(v, (k, x) =>\n"
                          "  x === undefined ? '<undefined>' : x);\n";
    if (withHandler) {
        prelude += "window.webkit = {messageHandlers: {ostral: {\n"
                   "  postMessage(m) { posted.push(m); }}}};\n";
    }
    return prelude;
}

// What `program` prints on standard output and standard error, or nothing when Node could not
// be run at all.
inline std::optional<std::string> runInNode(std::string_view program) {
    std::random_device random;
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("ostral-page-script-" + std::to_string(random()) + ".js");
    {
        std::ofstream out(file, std::ios::binary);
        out << program;
        if (!out) {
            return std::nullopt;
        }
    }
    const std::string command = "node '" + file.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) {
        std::filesystem::remove(file);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        output.append(buffer, read);
    }
    pipe.reset();
    std::filesystem::remove(file);
    return output;
}

} // namespace ostral::testing
