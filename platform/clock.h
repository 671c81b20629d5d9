/*
 * clock.h - the one source of time for timers and the message loop.
 *
 * The real clock is monotonic milliseconds, and knows how long the
 * machine was suspended (CLOCK_BOOTTIME against CLOCK_MONOTONIC).  Tests
 * install a virtual clock that moves only when the test advances it, so
 * minutes of timer ticks run in microseconds.  Main thread only (advancing wakes the loop).
 * The time of day (WallMs, for DosGetDateTime) comes from the same clock:
 * the system's, or the virtual clock's, which moves with it.
 */
#ifndef XMEL_CLOCK_H
#define XMEL_CLOCK_H

#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowMs() = 0;
    /* Milliseconds since 1970-01-01 00:00 UTC. */
    virtual int64_t WallMs() = 0;
    /* true for a clock that never moves on its own: the loop then waits
     * for events and posts only, never for a timer deadline. */
    virtual bool IsVirtual() const { return false; }
    /* Milliseconds the machine has spent suspended since it booted: the
     * boot-time clock runs on during a suspend, the monotonic one (and
     * NowMs) stops.  A jump of this value between two looks is a resume. */
    virtual uint64_t SuspendedMs();
};

class VirtualClock : public Clock {
public:
    uint64_t NowMs() override { return now_; }
    int64_t WallMs() override { return wallAtZero_ + static_cast<int64_t>(now_ + suspended_); }
    bool IsVirtual() const override { return true; }
    void Advance(uint64_t ms) { now_ += ms; }
    uint64_t SuspendedMs() override { return suspended_; }
    /* A suspend of ms: the monotonic time does not move, the time of day
     * does. */
    void Suspend(uint64_t ms) { suspended_ += ms; }
    /* The time of day now; it moves on with Advance and Suspend. */
    void SetWallMs(int64_t ms) { wallAtZero_ = ms - static_cast<int64_t>(now_ + suspended_); }

private:
    uint64_t now_ = 1000;
    uint64_t suspended_ = 0;
    int64_t wallAtZero_ = 0;
};

/* nullptr restores the real clock. */
void SetClock(Clock* clock);
Clock& GetClock();

}  // namespace platform

#endif
