/*
 * dlbind.h - binding the entries of a system library opened by hand with
 * dlopen (SDL2 for sound, libX11 for the keyboard bell), which neither the
 * program nor its modules link, into typed function pointers.
 *
 * Header only: the sound module and the program each use it.
 */
#ifndef XMEL_DLBIND_H
#define XMEL_DLBIND_H

#include <dlfcn.h>

/* fn = the entry `name` of the library h; false when it has none. */
template <class Fn>
inline bool DlBind(void* h, Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(dlsym(h, name));
    return fn != nullptr;
}

#endif
