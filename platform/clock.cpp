/*
 * clock.cpp - the real monotonic clock and the switch to a test's clock.
 */
#include "platform/clock.h"

#include <time.h>

#include <chrono>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    uint64_t NowMs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    int64_t WallMs() override {
        using namespace std::chrono;
        return static_cast<int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    }
};

RealClock g_real;
Clock* g_clock = &g_real;

uint64_t Ms(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t Clock::SuspendedMs() {
    /* Read back to back; the difference only grows, by the suspends. */
    uint64_t boot = Ms(CLOCK_BOOTTIME);
    uint64_t mono = Ms(CLOCK_MONOTONIC);
    return boot > mono ? boot - mono : 0;
}

void SetClock(Clock* clock) { g_clock = clock ? clock : &g_real; }
Clock& GetClock() { return *g_clock; }

}  // namespace platform
