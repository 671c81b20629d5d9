/*
 * audio.h - SDL2's audio output as DosBeep and the sound module use it:
 * loaded on first use, set up and torn down under one lock.
 *
 * Why loaded by hand: libSDL2 and the libraries it pulls in cost about
 * 5 MB of resident memory as soon as they are mapped, more than the whole
 * indicator.  Neither the program nor the module links it; the first
 * sound of a task dlopens it, and when the last sound under way has
 * ended, SDL is quit whole and unloaded with what it pulled in; the
 * PulseAudio client libraries, which cannot be unloaded, keep only their
 * written pages (residency.h).  An indicator that has played its alert is
 * within a megabyte of one that never did.
 *
 * Why one lock: SDL_InitSubSystem, SDL_QuitSubSystem and opening or
 * closing a device are not safe from several threads at once, and alert
 * tasks may overlap, one playing a file through the module while another
 * beeps.  The platform owns the loader and the lock (audio.cpp); the
 * sound module (mciapi/) calls these entries, which the program exports
 * to it (cmake/xmel.dynlist), so both go through one copy.  SDL counts
 * its subsystem initialisations itself, so each open initialises and each
 * close quits once, and the last close really ends SDL's audio (its
 * threads and its sound server connection go with it).
 *
 * Any thread.
 */
#ifndef XMEL_AUDIO_H
#define XMEL_AUDIO_H

#include <SDL2/SDL.h>

namespace platform::audio {

struct Api {
    decltype(&SDL_SetHint) SetHint;
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_Quit) Quit;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&SDL_RWFromFile) RWFromFile;
    decltype(&SDL_RWFromConstMem) RWFromConstMem;
    decltype(&SDL_LoadWAV_RW) LoadWAV_RW;
    decltype(&SDL_FreeWAV) FreeWAV;
    /* Optional (SDL 2.0.16 on): frees what SDL keeps per thread, which it
     * would otherwise leak for every thread it did not start itself. */
    decltype(&SDL_TLSCleanup) TLSCleanup;
    /* Optional: the reason of the last failure, and the driver in use. */
    decltype(&SDL_GetError) GetError;
    decltype(&SDL_GetCurrentAudioDriver) GetCurrentAudioDriver;
};

/* libSDL2's entries, loaded by the first of its users; nullptr when the
 * library or an entry is missing.  Each Acquire that gave the entries is
 * matched by one Release, after the user's last call of them (its
 * ReleaseThread included); the last Release quits SDL and unloads it. */
const Api* Acquire();
void Release();

/* Initialise SDL's audio and open the default output with exactly the
 * format asked for (SDL converts for the hardware); returns the device,
 * paused, or 0 when there is no audio device, with SDL's audio quit
 * again.
 *
 * The driver is SDL_AUDIODRIVER's, else SDL's own order, which asks
 * PipeWire and PulseAudio before ALSA.  ALSA's own error printing (eight
 * lines on standard error at each open on a machine without a sound card)
 * is silenced once SDL has loaded libasound.  The first failure of a run
 * says so in one line on standard error; later ones say nothing. */
SDL_AudioDeviceID OpenOutput(const Api& sdl, const SDL_AudioSpec& want, SDL_AudioSpec* have);

/* Close a device from OpenOutput; SDL lets the last buffer play first. */
void CloseOutput(const Api& sdl, SDL_AudioDeviceID dev);

/* A thread that is done with SDL for now (a task's sound is over) gives
 * back what SDL keeps for it, such as its error text. */
void ReleaseThread(const Api& sdl);

}  // namespace platform::audio

#endif
