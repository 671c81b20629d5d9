/*
 * audio.cpp - the SDL2 loader and the one lock around SDL's audio set-up
 * (audio.h).
 */
#include "platform/audio.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/dlbind.h"
#include "platform/residency.h"
#include "platform/trace.h"

namespace platform::audio {
namespace {

std::mutex g_setupLock;
std::atomic<bool> gFailureSaid{false};

/* The library while any sound holds it. */
std::mutex g_loadLock;
void* g_handle = nullptr;
int g_users = 0;
Api g_api;
std::set<std::string> g_loadedBefore; /* the objects there before SDL */

/* ALSA reports every step of a failed open on standard error itself,
 * through a handler that a program may replace; this one says nothing
 * (SDL's error text keeps the reason).  Only when SDL has loaded the
 * library: xMEL never loads it for this. */
void QuietAlsaError(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    void* h = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    using SetHandler = int (*)(void (*)(const char*, int, const char*, int, const char*, ...));
    SetHandler set = nullptr;
    if (DlBind(h, set, "snd_lib_error_set_handler")) set(QuietAlsaError);
    dlclose(h);
}

void SayNoDevice(const Api& sdl) {
    if (gFailureSaid.exchange(true)) return;
    const char* why = sdl.GetError ? sdl.GetError() : "";
    Warn("no audio device could be opened%s%s%s", why && *why ? " (" : "", why ? why : "", why && *why ? ")" : "");
}

}  // namespace

const Api* Acquire() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    if (!g_handle) {
        g_loadedBefore.clear();
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                g_loadedBefore.insert(ObjectName(info));
                return 0;
            },
            nullptr);
        void* h = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        Api a{};
        bool ok = DlBind(h, a.SetHint, "SDL_SetHint");
        ok &= DlBind(h, a.InitSubSystem, "SDL_InitSubSystem");
        ok &= DlBind(h, a.QuitSubSystem, "SDL_QuitSubSystem");
        ok &= DlBind(h, a.Quit, "SDL_Quit");
        ok &= DlBind(h, a.OpenAudioDevice, "SDL_OpenAudioDevice");
        ok &= DlBind(h, a.CloseAudioDevice, "SDL_CloseAudioDevice");
        ok &= DlBind(h, a.PauseAudioDevice, "SDL_PauseAudioDevice");
        ok &= DlBind(h, a.RWFromFile, "SDL_RWFromFile");
        ok &= DlBind(h, a.RWFromConstMem, "SDL_RWFromConstMem");
        ok &= DlBind(h, a.LoadWAV_RW, "SDL_LoadWAV_RW");
        ok &= DlBind(h, a.FreeWAV, "SDL_FreeWAV");
        DlBind(h, a.TLSCleanup, "SDL_TLSCleanup"); /* optional */
        DlBind(h, a.GetError, "SDL_GetError");
        DlBind(h, a.GetCurrentAudioDriver, "SDL_GetCurrentAudioDriver");
        if (!ok) {
            dlclose(h);
            return nullptr;
        }
        g_api = a;
        g_handle = h;
    }
    g_users++;
    return &g_api;
}

void Release() {
    std::lock_guard<std::mutex> lock(g_loadLock);
    if (g_users == 0 || --g_users > 0) return;
    {
        /* SDL's own state (hints, its D-Bus connection) goes first, so
         * that nothing it loaded stays behind. */
        std::lock_guard<std::mutex> guard(g_setupLock);
        g_api.Quit();
    }
#if !defined(__SANITIZE_THREAD__)
    dlclose(g_handle);
#endif
    /* (The thread-checking build keeps SDL mapped: ThreadSanitizer ends
     * the process when a library it is told to look away from goes.) */
    g_handle = nullptr;
    g_api = Api{};
    /* What SDL pulled in and cannot be unloaded (the PulseAudio client
     * library is marked so) keeps only its written pages, and so does the
     * maths library, which mixing and the tones' sines ran through. */
    DropCodePages(
        [](const char* name) { return g_loadedBefore.count(name) == 0 || std::strncmp(name, "libm.so", 7) == 0; });
    malloc_trim(0);
}

SDL_AudioDeviceID OpenOutput(const Api& sdl, const SDL_AudioSpec& want, SDL_AudioSpec* have) {
    std::lock_guard<std::mutex> guard(g_setupLock);
    /* SDL would otherwise turn SIGINT and SIGTERM into events that nobody
     * reads, and xMEL could no longer be stopped. */
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl.SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "xMEL");
    /* Without SDL_AUDIODRIVER, SDL's own order asks PipeWire and
     * PulseAudio before ALSA, so a running sound server is taken first. */
    if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SayNoDevice(sdl);
        return 0;
    }
    SilenceAlsa();
    SDL_AudioDeviceID dev = sdl.OpenAudioDevice(nullptr, 0, &want, have, 0);
    if (dev == 0) {
        SayNoDevice(sdl);
        sdl.QuitSubSystem(SDL_INIT_AUDIO);
    }
    return dev;
}

void CloseOutput(const Api& sdl, SDL_AudioDeviceID dev) {
    std::lock_guard<std::mutex> guard(g_setupLock);
    sdl.CloseAudioDevice(dev);
    sdl.QuitSubSystem(SDL_INIT_AUDIO);
}

void ReleaseThread(const Api& sdl) {
    if (sdl.TLSCleanup) sdl.TLSCleanup();
}

}  // namespace platform::audio
