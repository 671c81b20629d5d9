/*
 * audio.cpp - the SDL2 loader and the one lock around SDL's audio set-up
 * (audio.h).
 */
#include "platform/audio.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/dlbind.h"

namespace platform::audio {
namespace {

std::mutex gSetupLock;

}  // namespace

const Api* Load() {
    static const Api* api = []() -> const Api* {
        void* h = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static Api a;
        bool ok = DlBind(h, a.SetHint, "SDL_SetHint");
        ok &= DlBind(h, a.InitSubSystem, "SDL_InitSubSystem");
        ok &= DlBind(h, a.QuitSubSystem, "SDL_QuitSubSystem");
        ok &= DlBind(h, a.OpenAudioDevice, "SDL_OpenAudioDevice");
        ok &= DlBind(h, a.CloseAudioDevice, "SDL_CloseAudioDevice");
        ok &= DlBind(h, a.PauseAudioDevice, "SDL_PauseAudioDevice");
        ok &= DlBind(h, a.RWFromFile, "SDL_RWFromFile");
        ok &= DlBind(h, a.LoadWAV_RW, "SDL_LoadWAV_RW");
        ok &= DlBind(h, a.FreeWAV, "SDL_FreeWAV");
        DlBind(h, a.TLSCleanup, "SDL_TLSCleanup"); /* optional */
        return ok ? &a : nullptr;
    }();
    return api;
}

SDL_AudioDeviceID OpenOutput(const Api& sdl, const SDL_AudioSpec& want, SDL_AudioSpec* have) {
    std::lock_guard<std::mutex> guard(gSetupLock);
    /* SDL would otherwise turn SIGINT and SIGTERM into events that nobody
     * reads, and xMEL could no longer be stopped. */
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl.SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "xMEL");
    if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    SDL_AudioDeviceID dev = sdl.OpenAudioDevice(nullptr, 0, &want, have, 0);
    if (dev == 0) sdl.QuitSubSystem(SDL_INIT_AUDIO);
    return dev;
}

void CloseOutput(const Api& sdl, SDL_AudioDeviceID dev) {
    std::lock_guard<std::mutex> guard(gSetupLock);
    sdl.CloseAudioDevice(dev);
    sdl.QuitSubSystem(SDL_INIT_AUDIO);
}

void ReleaseThread(const Api& sdl) {
    if (sdl.TLSCleanup) sdl.TLSCleanup();
}

}  // namespace platform::audio
