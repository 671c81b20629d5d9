/*
 * clock.cpp - the real monotonic clock and the switch to a test's clock.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    uint64_t NowMs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
};

RealClock g_real;
Clock* g_clock = &g_real;

}  // namespace

void SetClock(Clock* clock) { g_clock = clock ? clock : &g_real; }
Clock& GetClock() { return *g_clock; }

}  // namespace platform
