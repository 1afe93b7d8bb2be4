#pragma once

// What the scan import's tests share: a private SANE configuration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ostral {

// A SANE configuration with only the test backend, whose options `overrides` changes. SANE
// keeps the configuration folder it found first for the life of the process, so every
// configuration of a test process is written into one folder; each new SaneScanners reads it.
class SaneConfig {
public:
    // `backends` lists the backends SANE loads (none: no scanner at all).
    explicit SaneConfig(const std::map<std::string, std::string>& overrides = {},
                        const std::string& backends = "test\n") {
        static const std::filesystem::path dir = [] {
            char folder[] = "/tmp/ostral-sane-XXXXXX";
            EXPECT_NE(::mkdtemp(folder), nullptr);
            ::setenv("SANE_CONFIG_DIR", folder, 1);
            return std::filesystem::path(folder);
        }();
        std::ofstream(dir / "dll.conf") << backends;
        std::ifstream stock("/etc/sane.d/test.conf");
        std::ofstream conf(dir / "test.conf");
        std::string line;
        while (std::getline(stock, line)) {
            const std::string key = line.substr(0, line.find(' '));
            const auto found = overrides.find(key);
            conf << (found == overrides.end() ? line : key + " " + found->second) << "\n";
        }
    }
};

} // namespace ostral
