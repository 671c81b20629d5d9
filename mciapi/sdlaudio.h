/*
 * sdlaudio.h - SDL2's audio output as the sound module and DosBeep use
 * it: loaded on first use, set up and torn down under one lock.
 *
 * Why loaded by hand: libSDL2 and the libraries it pulls in cost about
 * 5 MB of resident memory as soon as they are mapped, more than the whole
 * indicator.  Neither the program nor the module links it; the first
 * sound of a task dlopens it, and it stays (like every module).
 *
 * Why one lock: SDL_InitSubSystem, SDL_QuitSubSystem and opening or
 * closing a device are not safe from several threads at once, and alert
 * tasks may overlap, one playing a file through the module while another
 * beeps.  The module owns the lock and exports it; DosBeep, which must
 * work without the module, uses the module's lock when the module is
 * loaded and a lock of its own otherwise.  SDL counts its subsystem
 * initialisations itself, so each open initialises and each close quits
 * once, and the last close really ends SDL's audio (its threads and its
 * sound server connection go with it).
 *
 * Header only: the module and the program each compile their own copy of
 * the loader; they bind the same libSDL2, which the dynamic linker loads
 * once per process.  Any thread.
 */
#ifndef XMEL_SDLAUDIO_H
#define XMEL_SDLAUDIO_H

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <pthread.h>

#include "platform/dlbind.h"

extern "C" pthread_mutex_t* mciAudioSetupLock(void);

namespace sdlaudio {

struct Api {
    decltype(&SDL_SetHint) SetHint;
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&SDL_RWFromFile) RWFromFile;
    decltype(&SDL_LoadWAV_RW) LoadWAV_RW;
    decltype(&SDL_FreeWAV) FreeWAV;
    /* Optional (SDL 2.0.16 on): frees what SDL keeps per thread, which it
     * would otherwise leak for every thread it did not start itself. */
    decltype(&SDL_TLSCleanup) TLSCleanup;
};

/* libSDL2's entries, bound once; nullptr when the library or an entry is
 * missing. */
inline const Api* Load() {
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

#ifdef MCIAPI_OWNS_AUDIO_LOCK
inline pthread_mutex_t* SetupLock() { return mciAudioSetupLock(); }
#else
inline pthread_mutex_t* SetupLock() {
    static pthread_mutex_t own = PTHREAD_MUTEX_INITIALIZER;
    /* RTLD_NOLOAD finds the module by its soname wherever it was loaded
     * from, and never loads it. */
    if (void* h = dlopen("libmciapi.so", RTLD_NOW | RTLD_NOLOAD)) {
        auto get = reinterpret_cast<pthread_mutex_t* (*)(void)>(dlsym(h, "mciAudioSetupLock"));
        pthread_mutex_t* shared = get ? get() : nullptr;
        dlclose(h); /* only drops the reference taken just now */
        if (shared) return shared;
    }
    return &own;
}
#endif

class SetupGuard {
public:
    SetupGuard() : m_(SetupLock()) { pthread_mutex_lock(m_); }
    ~SetupGuard() { pthread_mutex_unlock(m_); }
    SetupGuard(const SetupGuard&) = delete;
    SetupGuard& operator=(const SetupGuard&) = delete;

private:
    pthread_mutex_t* m_;
};

/* Initialise SDL's audio and open the default output with exactly the
 * format asked for (SDL converts for the hardware); returns the device,
 * paused, or 0 when there is no audio device, with SDL's audio quit
 * again. */
inline SDL_AudioDeviceID OpenOutput(const Api& sdl, const SDL_AudioSpec& want, SDL_AudioSpec* have) {
    SetupGuard guard;
    /* SDL would otherwise turn SIGINT and SIGTERM into events that nobody
     * reads, and xMEL could no longer be stopped. */
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl.SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "xMEL");
    if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    SDL_AudioDeviceID dev = sdl.OpenAudioDevice(nullptr, 0, &want, have, 0);
    if (dev == 0) sdl.QuitSubSystem(SDL_INIT_AUDIO);
    return dev;
}

/* Close a device from OpenOutput; SDL lets the last buffer play first. */
inline void CloseOutput(const Api& sdl, SDL_AudioDeviceID dev) {
    SetupGuard guard;
    sdl.CloseAudioDevice(dev);
    sdl.QuitSubSystem(SDL_INIT_AUDIO);
}

/* A thread that is done with SDL for now (a task's sound is over) gives
 * back what SDL keeps for it, such as its error text. */
inline void ReleaseThread(const Api& sdl) {
    if (sdl.TLSCleanup) sdl.TLSCleanup();
}

}  // namespace sdlaudio

#endif
