/*
 * firstpic.c - how long a program takes from its start to its first
 * right picture on the screen.
 *
 * "Visible" is judged by the screen itself, not by the program: the
 * clock starts just before posix_spawn, and the screen area where the
 * program's window will appear is read back from the X server (XGetImage
 * on the root window) every fifth of a millisecond until it holds exactly
 * the pixels of a reference taken from an earlier, settled run.  A window
 * that is mapped but not yet painted, or painted in part, does not count.
 * The program is then ended (SIGTERM, then SIGKILL) and reaped, so the
 * caller never has to look for it.
 *
 *   firstpic capture X Y W H FILE          save the area as the reference
 *   firstpic time X Y W H FILE MS -- PROGRAM ARGS...
 *                                          print the milliseconds until the
 *                                          area matches FILE, or "timeout"
 *                                          after MS and exit 1
 *   firstpic change X Y W H MS -- PROGRAM ARGS...
 *                                          read the area, start PROGRAM (an
 *                                          event for a program already on
 *                                          the screen, such as a delivery),
 *                                          wait for it to end, and print the
 *                                          milliseconds from its start until
 *                                          the area differs, or "timeout"
 *
 * X and Y are root-window coordinates of the area's upper-left pixel.
 * Uses $DISPLAY.  Build: cc -O2 -o firstpic firstpic.c -lX11
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* The area as 32-bit pixel values, row by row; NULL when it cannot be
 * read (for example while part of it is off the screen). */
static unsigned long* ReadArea(Display* d, int x, int y, int w, int h) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    unsigned long* px;
    int i, j;
    if (!img) return NULL;
    px = malloc(sizeof *px * (size_t)w * (size_t)h);
    if (px) {
        for (j = 0; j < h; j++)
            for (i = 0; i < w; i++) px[j * w + i] = XGetPixel(img, i, j) & 0xFFFFFFul;
    }
    XDestroyImage(img);
    return px;
}

static int StopChild(pid_t pid) {
    int status, i;
    kill(pid, SIGTERM);
    for (i = 0; i < 300; i++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 0;
}

/* X errors (a read of an area that is not all on the screen) are not
 * fatal here: the next read simply tries again. */
static int IgnoreXError(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

int main(int argc, char** argv) {
    Display* d;
    int x, y, w, h;
    size_t n;

    if (argc < 7) {
        fprintf(stderr,
                "usage: firstpic capture X Y W H FILE\n"
                "       firstpic time X Y W H FILE MS -- PROGRAM ARGS...\n"
                "       firstpic change X Y W H MS -- PROGRAM ARGS...\n");
        return 2;
    }
    x = atoi(argv[2]);
    y = atoi(argv[3]);
    w = atoi(argv[4]);
    h = atoi(argv[5]);
    if (w <= 0 || h <= 0) return 2;
    n = (size_t)w * (size_t)h;
    d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "firstpic: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(IgnoreXError);

    if (strcmp(argv[1], "capture") == 0) {
        unsigned long* px = ReadArea(d, x, y, w, h);
        FILE* f;
        if (!px) {
            fprintf(stderr, "firstpic: cannot read the area\n");
            return 1;
        }
        f = fopen(argv[6], "wb");
        if (!f || fwrite(px, sizeof *px, n, f) != n || fclose(f) != 0) {
            fprintf(stderr, "firstpic: cannot write %s\n", argv[6]);
            return 1;
        }
        return 0;
    }

    if (strcmp(argv[1], "time") == 0 && argc >= 10 && strcmp(argv[8], "--") == 0) {
        unsigned long* ref = malloc(sizeof *ref * n);
        FILE* f = fopen(argv[6], "rb");
        double limit = atof(argv[7]), t0, t;
        pid_t pid;
        if (!ref || !f || fread(ref, sizeof *ref, n, f) != n) {
            fprintf(stderr, "firstpic: cannot read the reference %s\n", argv[6]);
            return 2;
        }
        fclose(f);
        t0 = NowMs();
        if (posix_spawn(&pid, argv[9], NULL, NULL, argv + 9, environ) != 0) {
            fprintf(stderr, "firstpic: cannot start %s\n", argv[9]);
            return 2;
        }
        for (;;) {
            unsigned long* px = ReadArea(d, x, y, w, h);
            int same = px && memcmp(px, ref, sizeof *px * n) == 0;
            free(px);
            t = NowMs() - t0;
            if (same) {
                printf("%.3f\n", t);
                break;
            }
            if (t > limit) {
                printf("timeout\n");
                StopChild(pid);
                return 1;
            }
            usleep(200);
        }
        fflush(stdout);
        StopChild(pid);
        return 0;
    }
    if (strcmp(argv[1], "change") == 0 && argc >= 9 && strcmp(argv[7], "--") == 0) {
        unsigned long* before = ReadArea(d, x, y, w, h);
        double limit = atof(argv[6]), t0, t;
        int status;
        pid_t pid;
        if (!before) {
            fprintf(stderr, "firstpic: cannot read the area\n");
            return 2;
        }
        t0 = NowMs();
        if (posix_spawn(&pid, argv[8], NULL, NULL, argv + 8, environ) != 0) {
            fprintf(stderr, "firstpic: cannot start %s\n", argv[8]);
            return 2;
        }
        for (;;) {
            unsigned long* px = ReadArea(d, x, y, w, h);
            int changed = px && memcmp(px, before, sizeof *px * n) != 0;
            free(px);
            t = NowMs() - t0;
            if (changed) {
                printf("%.3f\n", t);
                break;
            }
            if (t > limit) {
                printf("timeout\n");
                break;
            }
            usleep(200);
        }
        fflush(stdout);
        waitpid(pid, &status, 0);
        return t > limit ? 1 : 0;
    }
    fprintf(stderr, "firstpic: unknown mode %s\n", argv[1]);
    return 2;
}
