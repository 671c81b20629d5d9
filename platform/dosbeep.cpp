/*
 * dosbeep.cpp - DosBeep: a tone of a given pitch and length, played the
 * way a PC speaker would have played it, and returning when it is over.
 *
 * The tone is a sine synthesised at 96 000 samples a second, mono, 16-bit
 * (more than twice the highest pitch the call takes, 32 767 Hz, so even a
 * 30 000 Hz tone is a real, inaudible tone of its full length rather than
 * an alias in the audible range).  Each tone fades in and out over 1 ms,
 * so that neither its start nor its end clicks.
 *
 * Each thread that beeps keeps one audio device open from its first tone
 * to its end, and the device's callback generates the samples.  Between
 * two tones of one thread the callback holds its buffer until the next
 * tone arrives (at most a fifth of a second), so that a series of calls
 * plays as one continuous pattern without gaps; with SDL's disk driver
 * this also makes the written file exact at any speed of the driver.  One
 * device per thread also matters because that driver rewrites its file at
 * every open.
 *
 * With no audio device at all, the thread rings the X keyboard bell at
 * the tone's pitch and length instead, on an X connection of its own,
 * and puts the bell's previous pitch and length back afterwards.  libX11
 * is bound by hand for that, on the first bell: the program itself links
 * no display library (the display backend is a module).  With neither,
 * the call just takes the tone's time, so that a pattern keeps its
 * length.
 */
#include "platform/doscalls.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/audio.h"
#include "platform/dlbind.h"

namespace {

constexpr int kRate = 96000;
constexpr Uint16 kBufferFrames = 1024; /* about 10.7 ms */
constexpr double kAmplitude = 10000.0; /* about a third of full scale */
constexpr uint64_t kRampFrames = kRate / 1000;
constexpr ULONG kLowestPitch = 37;
constexpr ULONG kHighestPitch = 32767;
constexpr double kPi = 3.14159265358979323846;

/* How long the callback holds its buffer for a thread's next tone. */
constexpr auto kHoldForNextTone = std::chrono::milliseconds(200);
/* A device that stops asking for samples (unplugged, say) must not hang
 * the thread: give up this long after a tone should have ended.  Sound
 * servers may take a while to start a new stream (PulseAudio's null sink
 * takes two seconds), so this is generous. */
constexpr auto kDeviceSlack = std::chrono::seconds(10);

/* Two threads ringing the bell would each put back the other's pitch. */
std::mutex g_bellLock;

/* The few Xlib calls of the bell, bound once; nullptr without libX11. */
struct XlibApi {
    decltype(&XInitThreads) InitThreads;
    decltype(&XOpenDisplay) OpenDisplay;
    decltype(&XCloseDisplay) CloseDisplay;
    decltype(&XGetKeyboardControl) GetKeyboardControl;
    decltype(&XChangeKeyboardControl) ChangeKeyboardControl;
    decltype(&XBell) Bell;
    decltype(&XSync) Sync;
};

const XlibApi* Xlib() {
    static const XlibApi* api = []() -> const XlibApi* {
        void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static XlibApi a;
        bool ok = DlBind(h, a.InitThreads, "XInitThreads");
        ok &= DlBind(h, a.OpenDisplay, "XOpenDisplay");
        ok &= DlBind(h, a.CloseDisplay, "XCloseDisplay");
        ok &= DlBind(h, a.GetKeyboardControl, "XGetKeyboardControl");
        ok &= DlBind(h, a.ChangeKeyboardControl, "XChangeKeyboardControl");
        ok &= DlBind(h, a.Bell, "XBell");
        ok &= DlBind(h, a.Sync, "XSync");
        if (!ok) return nullptr;
        /* This thread's connection must not race the display module's
         * (a no-op when that module did it already). */
        a.InitThreads();
        return &a;
    }();
    return api;
}

class Beeper {
public:
    Beeper() = default;
    Beeper(const Beeper&) = delete;
    Beeper& operator=(const Beeper&) = delete;
    ~Beeper() {
        CloseAudio();
        if (sdl_) {
            platform::audio::ReleaseThread(*sdl_);
            platform::audio::Release();
        }
        if (dpy_) Xlib()->CloseDisplay(dpy_);
    }

    void Tone(ULONG hz, ULONG ms) {
        if (way_ == Way::Unknown) way_ = OpenAudio() ? Way::Audio : OpenBell() ? Way::Bell : Way::Quiet;
        if (way_ == Way::Audio && !PlayAudio(hz, ms)) {
            /* The device went away mid-pattern; the rest goes to the bell. */
            CloseAudio();
            way_ = OpenBell() ? Way::Bell : Way::Quiet;
        } else if (way_ == Way::Bell) {
            RingBell(hz, ms);
        } else if (way_ == Way::Quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }

private:
    enum class Way { Unknown, Audio, Bell, Quiet };

    bool OpenAudio() {
        sdl_ = platform::audio::Acquire();
        if (!sdl_) return false;
        SDL_AudioSpec want{};
        want.freq = kRate;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = kBufferFrames;
        want.callback = &Beeper::Fill;
        want.userdata = this;
        SDL_AudioSpec have{};
        dev_ = platform::audio::OpenOutput(*sdl_, want, &have);
        return dev_ != 0;
    }

    void CloseAudio() {
        if (!dev_) return;
        {
            std::lock_guard<std::mutex> lk(m_);
            closing_ = true;
        }
        cv_.notify_all();
        platform::audio::CloseOutput(*sdl_, dev_);
        dev_ = 0;
    }

    /* Hands the tone to the callback and waits until all of it is in the
     * device's buffers; false when the device stopped taking samples. */
    bool PlayAudio(ULONG hz, ULONG ms) {
        std::unique_lock<std::mutex> lk(m_);
        hz_ = hz;
        total_ = static_cast<uint64_t>(ms) * kRate / 1000;
        done_ = 0;
        idle_ = false;
        cv_.notify_all();
        if (!started_) {
            /* The callback runs only after this; it takes no lock of ours
             * that we hold across the call. */
            lk.unlock();
            sdl_->PauseAudioDevice(dev_, 0);
            started_ = true;
            lk.lock();
        }
        auto limit = std::chrono::milliseconds(ms) + kDeviceSlack;
        return cv_.wait_for(lk, limit, [this] { return done_ == total_; });
    }

    static void SDLCALL Fill(void* self, Uint8* stream, int len) {
        static_cast<Beeper*>(self)->Generate(reinterpret_cast<int16_t*>(stream), static_cast<size_t>(len) / 2);
    }

    void Generate(int16_t* out, size_t frames) {
        std::unique_lock<std::mutex> lk(m_);
        size_t i = 0;
        while (i < frames) {
            if (done_ < total_) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(frames - i, total_ - done_));
                for (size_t k = 0; k < n; ++k) out[i + k] = Sample(done_ + k);
                i += n;
                done_ += n;
                if (done_ == total_) cv_.notify_all();
                continue;
            }
            if (closing_ || idle_) break;
            if (!cv_.wait_for(lk, kHoldForNextTone, [this] { return closing_ || done_ < total_; })) {
                /* No next tone: the thread has finished its pattern. */
                idle_ = true;
                break;
            }
        }
        std::fill(out + i, out + frames, int16_t{0});
    }

    /* Frame n of the current tone.  Sampling half a frame late keeps
     * every frame of the usual pitches off the sine's zeros, so a tone is
     * never mistaken for silence at its edges. */
    int16_t Sample(uint64_t n) const {
        double ramp = std::min(
            {1.0, static_cast<double>(n + 1) / (kRampFrames + 1), static_cast<double>(total_ - n) / (kRampFrames + 1)});
        double phase = 2.0 * kPi * static_cast<double>(hz_) * (static_cast<double>(n) + 0.5) / kRate;
        return static_cast<int16_t>(std::lrint(kAmplitude * ramp * std::sin(phase)));
    }

    bool OpenBell() {
        const XlibApi* x = Xlib();
        dpy_ = x ? x->OpenDisplay(nullptr) : nullptr;
        return dpy_ != nullptr;
    }

    void RingBell(ULONG hz, ULONG ms) {
        std::lock_guard<std::mutex> bell(g_bellLock);
        const XlibApi* x = Xlib();
        XKeyboardState before;
        x->GetKeyboardControl(dpy_, &before);
        XKeyboardControl kc;
        kc.bell_pitch = static_cast<int>(hz);
        /* The protocol carries the bell's length in 16 bits. */
        kc.bell_duration = static_cast<int>(std::min<ULONG>(ms, 32767));
        x->ChangeKeyboardControl(dpy_, KBBellPitch | KBBellDuration, &kc);
        x->Bell(dpy_, 0);
        x->Sync(dpy_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kc.bell_pitch = before.bell_pitch;
        kc.bell_duration = static_cast<int>(before.bell_duration);
        x->ChangeKeyboardControl(dpy_, KBBellPitch | KBBellDuration, &kc);
        x->Sync(dpy_, False);
    }

    Way way_ = Way::Unknown;

    /* Audio: the device, and the tone that the callback is generating. */
    const platform::audio::Api* sdl_ = nullptr;
    SDL_AudioDeviceID dev_ = 0;
    bool started_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    ULONG hz_ = 0;
    uint64_t total_ = 0; /* frames of the current tone */
    uint64_t done_ = 0;  /* frames of it generated so far */
    bool closing_ = false;
    bool idle_ = false; /* the hold for a next tone ran out once */

    /* Bell: the thread's own X connection. */
    Display* dpy_ = nullptr;
};

}  // namespace

APIRET DosBeep(ULONG ulFrequency, ULONG ulDuration) {
    if (ulFrequency < kLowestPitch || ulFrequency > kHighestPitch) return ERROR_INVALID_PARAMETER;
    if (ulDuration == 0) return NO_ERROR;
    thread_local Beeper beeper;
    beeper.Tone(ulFrequency, ulDuration);
    return NO_ERROR;
}
