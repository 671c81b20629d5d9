/*
 * mciapi.cpp - the multimedia module: mciPlayFile plays a WAV file by its
 * path and returns when the sound has ended.
 *
 * xMEL loads this module at start-up when it is installed and plays the
 * user's sound file through it; without it, a new-mail alert is the beep
 * pattern.  The file is read whole with SDL's WAV loader and played
 * through SDL's default audio output in its own format (SDL converts for
 * the hardware).  A missing file or one that is no playable WAV returns
 * an error at once, before any audio device is touched.
 *
 * SDL is loaded, and its audio set up and torn down, through the
 * platform's platform/audio.h, which the program exports to this module:
 * the program's own beeps share that one lock.
 */
#include "platform/audio.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/os2def.h"

/* Results of mciPlayFile. */
#define MCI_PLAYED 0
#define MCI_NO_FILE 1        /* no file name, or the file cannot be opened */
#define MCI_NOT_PLAYABLE 2   /* not a WAV file that SDL can decode */
#define MCI_NO_AUDIO 3       /* no SDL, or no audio device */
#define MCI_DEVICE_STOPPED 4 /* the device stopped taking samples */

#define MCIAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

/* A device that stops asking for samples must not hold the task forever;
 * a sound server may take seconds to start a new stream. */
constexpr auto kDeviceSlack = std::chrono::seconds(10);

struct Playback {
    const Uint8* data = nullptr;
    Uint32 len = 0;
    Uint32 pos = 0;
    Uint8 silence = 0;
    std::mutex m;
    std::condition_variable cv;
};

void SDLCALL Fill(void* user, Uint8* stream, int len) {
    Playback* pb = static_cast<Playback*>(user);
    std::lock_guard<std::mutex> lk(pb->m);
    Uint32 want = static_cast<Uint32>(len);
    Uint32 n = pb->len - pb->pos < want ? pb->len - pb->pos : want;
    std::memcpy(stream, pb->data + pb->pos, n);
    std::memset(stream + n, pb->silence, want - n);
    pb->pos += n;
    if (pb->pos == pb->len) pb->cv.notify_all();
}

ULONG PlayFile(const platform::audio::Api* sdl, PCSZ pszFile) {
    SDL_RWops* rw = sdl->RWFromFile(pszFile, "rb");
    if (!rw) return MCI_NO_FILE;
    SDL_AudioSpec wav{};
    Uint8* buf = nullptr;
    Uint32 len = 0;
    /* Frees rw, also on failure. */
    if (!sdl->LoadWAV_RW(rw, 1, &wav, &buf, &len)) return MCI_NOT_PLAYABLE;
    if (len == 0) {
        sdl->FreeWAV(buf);
        return MCI_PLAYED;
    }

    Playback pb;
    pb.data = buf;
    pb.len = len;
    /* Short buffers: a quick start, and a short drain when closing. */
    wav.samples = 1024;
    wav.callback = Fill;
    wav.userdata = &pb;
    SDL_AudioSpec have{};
    SDL_AudioDeviceID dev = platform::audio::OpenOutput(*sdl, wav, &have);
    if (dev == 0) {
        sdl->FreeWAV(buf);
        return MCI_NO_AUDIO;
    }
    {
        /* The device's thread may already be calling Fill. */
        std::lock_guard<std::mutex> lk(pb.m);
        pb.silence = have.silence;
    }

    /* The sound's own length, from its format, bounds the wait. */
    Uint32 bytesPerSecond = static_cast<Uint32>(wav.freq) * wav.channels * (SDL_AUDIO_BITSIZE(wav.format) / 8);
    auto length = std::chrono::milliseconds(bytesPerSecond ? 1000ull * len / bytesPerSecond : 0);

    sdl->PauseAudioDevice(dev, 0);
    bool finished;
    {
        std::unique_lock<std::mutex> lk(pb.m);
        finished = pb.cv.wait_for(lk, length + kDeviceSlack, [&pb] { return pb.pos == pb.len; });
    }
    /* Closing lets the device play out the buffer it holds. */
    platform::audio::CloseOutput(*sdl, dev);
    sdl->FreeWAV(buf);
    return finished ? MCI_PLAYED : MCI_DEVICE_STOPPED;
}

}  // namespace

/* Owner window, flags, title and viewport window are accepted for the
 * calling convention; a sound needs none of them. */
MCIAPI_EXPORT ULONG mciPlayFile(HWND hwndOwner, PCSZ pszFile, ULONG ulFlags, PCSZ pszTitle, HWND hwndViewport) {
    (void)hwndOwner;
    (void)ulFlags;
    (void)pszTitle;
    (void)hwndViewport;
    if (!pszFile || !*pszFile) return MCI_NO_FILE;
    const platform::audio::Api* sdl = platform::audio::Load();
    if (!sdl) return MCI_NO_AUDIO;
    ULONG rc = PlayFile(sdl, pszFile);
    platform::audio::ReleaseThread(*sdl);
    return rc;
}
