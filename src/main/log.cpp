#include "main/log.hpp"

#include "main/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tapcat {

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

std::string formatLine(std::string_view message) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    int n =
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line;
    line.reserve(size_t(n) + message.size() + 1);
    line.append(stamp, size_t(n));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void writeLocked(const std::string& line) {
    // One write(2) per line keeps lines whole even when another process shares stderr. A
    // failure to log has nowhere to be reported.
    writeAll(2, line.data(), line.size());
}

}  // namespace

void logLine(std::string_view message) {
    std::string line = formatLine(message);
    std::lock_guard lock(logMutex());
    writeLocked(line);
}

void fatal(std::string_view message) {
    std::string line = formatLine(message);
    // The lock is never released: no other line may follow the fatal one.
    logMutex().lock();
    writeLocked(line);
    _exit(1);
}

}  // namespace tapcat
