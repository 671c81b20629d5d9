/*
 * mciapi.cpp - the multimedia module: mciPlayFile plays a WAV file by its
 * path and returns when the sound has ended.
 *
 * xMEL loads this module at start-up when it is installed and plays the
 * user's sound file through it; without it, a new-mail alert is the beep
 * pattern.  Only a regular file of at most 32 MiB is played, for at most
 * 30 seconds.  The file is read whole with SDL's WAV loader and played
 * through SDL's default audio output in its own format (SDL converts for
 * the hardware).  A missing file or one that is no playable WAV returns
 * an error at once, before any audio device is touched.
 *
 * SDL is loaded, and its audio set up and torn down, through the
 * platform layer's platform/audio.h, which the program exports to this module:
 * the program's own beeps share that one lock.
 */
#include "platform/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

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
/* An alert is a short sound: a longer file is not played at all, a longer
 * sound only for its first half minute. */
constexpr off_t kMaxFileBytes = 32 * 1024 * 1024;
constexpr Uint32 kMaxSeconds = 30;

/* The whole file, if it is a regular file of at most kMaxFileBytes.  It is
 * opened without blocking (a FIFO in its place would hang the task) and
 * read from the one descriptor that was checked. */
ULONG ReadSoundFile(PCSZ pszFile, std::vector<Uint8>* pBytes) {
    int fd = open(pszFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return MCI_NO_FILE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        close(fd);
        return MCI_NOT_PLAYABLE;
    }
    pBytes->resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, pBytes->data() + have, pBytes->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have == pBytes->size()) break; /* grew while read: over what was checked */
    }
    close(fd);
    if (have > static_cast<size_t>(st.st_size)) return MCI_NOT_PLAYABLE;
    pBytes->resize(have);
    return MCI_PLAYED;
}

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
    std::vector<Uint8> bytes;
    ULONG rc = ReadSoundFile(pszFile, &bytes);
    if (rc != MCI_PLAYED) return rc;
    SDL_RWops* rw = sdl->RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
    if (!rw) return MCI_NOT_PLAYABLE;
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

    /* The sound's own length, from its format, bounds the wait; a sound
     * longer than the cap plays its first kMaxSeconds (whole frames). */
    Uint32 frameBytes = static_cast<Uint32>(wav.channels) * (SDL_AUDIO_BITSIZE(wav.format) / 8);
    Uint32 bytesPerSecond = static_cast<Uint32>(wav.freq) * frameBytes;
    if (bytesPerSecond && len / bytesPerSecond >= kMaxSeconds) {
        std::lock_guard<std::mutex> lk(pb.m);
        pb.len = kMaxSeconds * bytesPerSecond;
    }
    auto length = std::chrono::milliseconds(bytesPerSecond ? 1000ull * pb.len / bytesPerSecond : 0);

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
    const platform::audio::Api* sdl = platform::audio::Acquire();
    if (!sdl) return MCI_NO_AUDIO;
    ULONG rc = PlayFile(sdl, pszFile);
    platform::audio::ReleaseThread(*sdl);
    platform::audio::Release();
    return rc;
}
