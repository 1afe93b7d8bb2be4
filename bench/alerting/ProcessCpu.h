#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// The CPU time a process has used, as /proc/<pid>/stat counts it, and the processes the
// benchmarks measure found by their command lines.
namespace ostral::bench {

struct CpuUse {
    double cpuSeconds = 0;
    double wallSeconds = 0;

    double percentOfCore() const { return wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0; }
};

struct CpuSample {
    // utime + stime of the process, in seconds; 0 when the process cannot be read.
    double cpuSeconds = 0;
    std::chrono::steady_clock::time_point at;

    static CpuSample of(pid_t pid) {
        CpuSample sample{0, std::chrono::steady_clock::now()};
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(file, line)) {
            return sample;
        }
        // The command name in parentheses may hold spaces; the fields after it do not.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            return sample;
        }
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // State is field 3 of the whole line; utime and stime are fields 14 and 15.
        for (int index = 3; index < 14 && fields >> field; ++index) {
        }
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        if (fields >> utime >> stime) {
            sample.cpuSeconds =
                static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        return sample;
    }

    CpuUse operator-(const CpuSample& earlier) const {
        return {cpuSeconds - earlier.cpuSeconds,
                std::chrono::duration<double>(at - earlier.at).count()};
    }
};

// The first process whose program name is `program` and whose command line holds `argument`.
inline std::optional<pid_t> findProcess(const std::string& program, const std::string& argument) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline");
        std::string commandLine((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        const std::string first = commandLine.substr(0, commandLine.find('\0'));
        if (std::filesystem::path(first).filename() == program &&
            commandLine.find(argument) != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

} // namespace ostral::bench
