/*
 * test_alert.cpp - the new-mail alert as the user hears it.
 *
 * SDL's disk audio driver stands in for the sound card: it writes every
 * sample the device is given to a file, which the tests read back.  The
 * beeps are 16-bit mono samples at 96 000 Hz; a sound file is written in
 * its own format.  SDL_DISKAUDIODELAY=0 lets the driver run as fast as it
 * can, and the unset variable lets it run in real time; the beep pattern
 * must come out the same either way.  The sound module is the real one,
 * loaded from the build tree as the program loads it.
 *
 * The X bell fallback needs a real X server (scripts/with-x.sh), and the
 * stack measured against a real sound server needs one
 * (scripts/with-pulse.sh).
 */
/* ctest: unit serial */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "common/xmel.h"
#include "platform/audio.h"
#include "platform/doscalls.h"
#include "settings/settings.h"
#include "support/actions_support.h"
#include "support/app_harness.h"
#include "support/startup_child.h"

/* Last: Xlib's macros (None, Bool, Status) would break the headers above. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

using xmeltest::TempDir;

constexpr int kRate = 96000;
constexpr size_t kWindow = 48; /* half a millisecond */

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int16_t> ReadSamples(const std::string& path) {
    std::vector<uint8_t> b = ReadBytes(path);
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

bool AllZero(const std::vector<uint8_t>& b) {
    for (uint8_t x : b)
        if (x != 0) return false;
    return true;
}

/* A 16-bit mono WAV file of the given samples. */
void WriteWav(const std::string& path, int rate, const std::vector<int16_t>& samples) {
    auto le32 = [](std::string& o, uint32_t v) {
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto le16 = [](std::string& o, uint16_t v) {
        o.push_back(static_cast<char>(v & 0xFF));
        o.push_back(static_cast<char>(v >> 8));
    };
    uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::string o = "RIFF";
    le32(o, 36 + data);
    o += "WAVEfmt ";
    le32(o, 16);
    le16(o, 1); /* PCM */
    le16(o, 1); /* mono */
    le32(o, static_cast<uint32_t>(rate));
    le32(o, static_cast<uint32_t>(rate * 2));
    le16(o, 2);
    le16(o, 16);
    o += "data";
    le32(o, data);
    o.append(reinterpret_cast<const char*>(samples.data()), data);
    std::ofstream(path, std::ios::binary) << o;
}

/* Samples no beep could produce: a noise sequence. */
std::vector<int16_t> Noise(size_t n) {
    std::vector<int16_t> s(n);
    uint32_t x = 12345;
    for (auto& v : s) {
        x = x * 1103515245u + 12345u;
        v = static_cast<int16_t>((x >> 8) & 0xFFFF);
    }
    return s;
}

/* ---- Reading the beep pattern out of the samples ---- */

int SignChanges(const std::vector<int16_t>& s, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
    return n;
}

struct Tone {
    int hz;       /* 4000 or 30000 as classified, 0 for anything else */
    size_t begin; /* first frame */
    size_t frames;
};

/* Split the sound into runs of half-millisecond windows of one pitch.
 * At 96 kHz a window holds about 4 sign changes of a 4 kHz tone and
 * about 30 of a 30 kHz tone. */
std::vector<Tone> Tones(const std::vector<int16_t>& s, size_t begin, size_t end) {
    std::vector<Tone> out;
    for (size_t w = begin; w + kWindow <= end; w += kWindow) {
        int c = SignChanges(s, w, w + kWindow + 1 <= end ? w + kWindow + 1 : end);
        int hz = c >= 2 && c <= 6 ? 4000 : c >= 26 && c <= 32 ? 30000 : 0;
        if (!out.empty() && out.back().hz == hz) {
            out.back().frames += kWindow;
        } else {
            out.push_back(Tone{hz, w, kWindow});
        }
    }
    return out;
}

/* The part of a signal below about 18 kHz, by a windowed-sinc low-pass
 * filter: the share of the signal's energy that an ear could hear. */
double AudibleShare(const std::vector<int16_t>& s, size_t begin, size_t end) {
    const int taps = 255, half = taps / 2;
    const double fc = 18000.0 / kRate;
    std::vector<double> h(taps);
    double sum = 0;
    for (int k = 0; k < taps; ++k) {
        int m = k - half;
        double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        double blackman = 0.42 - 0.5 * std::cos(2 * M_PI * k / (taps - 1)) + 0.08 * std::cos(4 * M_PI * k / (taps - 1));
        h[k] = sinc * blackman;
        sum += h[k];
    }
    for (double& x : h) x /= sum;
    double in = 0, out = 0;
    for (size_t n = begin + half; n + half < end; ++n) {
        double y = 0;
        for (int k = 0; k < taps; ++k) y += h[k] * s[n - half + k];
        out += y * y;
        in += static_cast<double>(s[n]) * s[n];
    }
    return in > 0 ? out / in : 0;
}

/* The pattern: five tones back to back, 1 050 ms in all, the 4 kHz tones
 * audible at their pitch, the 30 kHz ones of full length and inaudible. */
void ExpectBeepPattern(const std::string& rawFile) {
    std::vector<int16_t> s = ReadSamples(rawFile);
    size_t first = 0;
    while (first < s.size() && s[first] == 0) ++first;
    size_t last = s.size();
    while (last > first && s[last - 1] == 0) --last;
    ASSERT_LT(first, s.size()) << "no sound at all in " << rawFile;

    EXPECT_EQ(last - first, static_cast<size_t>(1050 * kRate / 1000)) << "the pattern lasts 1 050 ms";
    size_t gaps = 0;
    for (size_t i = first; i < last; ++i)
        if (s[i] == 0) ++gaps;
    EXPECT_EQ(gaps, 0u) << "silent frames inside the pattern: the tones do not follow each other";

    std::vector<Tone> tones = Tones(s, first, last);
    const int hz[] = {4000, 30000, 4000, 30000, 4000};
    const size_t ms[] = {250, 150, 250, 150, 250};
    ASSERT_EQ(tones.size(), 5u) << "five tones";
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("tone " + std::to_string(i + 1));
        EXPECT_EQ(tones[i].hz, hz[i]);
        EXPECT_EQ(tones[i].frames, ms[i] * kRate / 1000);
        /* A tone of f Hz over T s changes sign 2fT - 1 times inside it. */
        int expected = static_cast<int>(2 * hz[i] * ms[i] / 1000) - 1;
        EXPECT_NEAR(SignChanges(s, tones[i].begin, tones[i].begin + tones[i].frames), expected, 1);
        double audible = AudibleShare(s, tones[i].begin, tones[i].begin + tones[i].frames);
        if (hz[i] == 4000) {
            EXPECT_GT(audible, 0.9);
        } else {
            EXPECT_LT(audible, 1e-3) << "the 30 kHz tone carries audible sound";
        }
    }
}

class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        /* The window system belongs to this thread, as it would to main. */
        setenv("XMEL_BACKEND", "headless", 1);
        hab = WinInitialize(0);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw_.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        std::memset(&settings, 0, sizeof settings);
        fMciAvailable = FALSE;
        pfnMciPlayFile = nullptr;
    }
    void TearDown() override {
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        fMciAvailable = FALSE;
        pfnMciPlayFile = nullptr;
    }

    /* The module as main binds it. */
    void LoadModule() {
        CHAR szFailure[64];
        HMODULE hmod = NULLHANDLE;
        void* pfn = nullptr;
        ASSERT_EQ(DosLoadModule(szFailure, sizeof szFailure, "mciapi", &hmod), NO_ERROR)
            << "libmciapi.so is built next to the tests";
        ASSERT_EQ(DosQueryProcAddr(hmod, 0, "mciPlayFile", &pfn), NO_ERROR);
        pfnMciPlayFile = reinterpret_cast<PFNMCIPLAYFILE>(pfn);
        fMciAvailable = TRUE;
    }

    void SetWav(const std::string& path) { CopyField(settings.szWavFile, sizeof settings.szWavFile, path.c_str()); }

    std::string WriteNoiseWav(std::vector<int16_t>* samples) {
        std::string path = dir_.File("new mail.wav");
        *samples = Noise(22050 * 3 / 10);
        WriteWav(path, 22050, *samples);
        return path;
    }

    TempDir dir_;
    std::string raw_ = dir_.File("out.raw");
};

TEST_F(AlertTest, EmptyPathWithModuleBeeps) {
    LoadModule();
    xmeltest::RunTask(AlertTask);
    ExpectBeepPattern(raw_);
}

/* Without the module the path does not matter: a playable file, a
 * missing one and none all give the beeps. */
TEST_F(AlertTest, NoModuleBeepsWhateverThePath) {
    std::vector<int16_t> wav;
    const std::string paths[] = {WriteNoiseWav(&wav), dir_.File("missing.wav"), ""};
    for (const std::string& path : paths) {
        SCOPED_TRACE("path '" + path + "'");
        std::remove(raw_.c_str());
        SetWav(path);
        xmeltest::RunTask(AlertTask);
        ExpectBeepPattern(raw_);
    }
}

/* The device in real time: tones still follow each other without a gap. */
TEST_F(AlertTest, BeepPatternInRealTime) {
    unsetenv("SDL_DISKAUDIODELAY");
    xmeltest::RunTask(AlertTask);
    ExpectBeepPattern(raw_);
}

/* The sound file plays its own samples, once, and nothing else sounds. */
TEST_F(AlertTest, SoundFilePlaysItsOwnSamples) {
    LoadModule();
    std::vector<int16_t> wav;
    SetWav(WriteNoiseWav(&wav));
    xmeltest::RunTask(AlertTask);

    std::vector<uint8_t> out = ReadBytes(raw_);
    const uint8_t* w = reinterpret_cast<const uint8_t*>(wav.data());
    auto at = std::search(out.begin(), out.end(), w, w + wav.size() * 2);
    ASSERT_NE(at, out.end()) << "the file's samples were not played as they are";
    std::vector<uint8_t> before(out.begin(), at);
    std::vector<uint8_t> after(at + static_cast<long>(wav.size() * 2), out.end());
    EXPECT_TRUE(AllZero(before)) << "sound before the file's samples";
    EXPECT_TRUE(AllZero(after)) << "sound after the file's samples (beeps?)";
}

/* With the module, a file that will not play leaves the alert silent:
 * no beeps follow a failed play. */
TEST_F(AlertTest, UnplayableFileWithModuleIsSilent) {
    LoadModule();
    std::string notWav = dir_.File("notes.wav");
    std::ofstream(notWav) << "this is not a sound\n";
    const std::string paths[] = {dir_.File("missing.wav"), notWav, dir_.path()};
    for (const std::string& path : paths) {
        SCOPED_TRACE("path '" + path + "'");
        std::remove(raw_.c_str());
        SetWav(path);
        xmeltest::RunTask(AlertTask);
        EXPECT_TRUE(AllZero(ReadBytes(raw_)));
    }
}

/* Sound files that would hold the alert for ever or fill the memory: not
 * played at all (silent, as for a missing file), and quickly; a sound
 * over half a minute plays only its first 30 seconds. */
TEST_F(AlertTest, HostileSoundFilesAreRefusedOrCut) {
    LoadModule();
    std::string fifo = dir_.File("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    /* A WAV header that announces 2 GiB of samples, in a sparse file. */
    std::string huge = dir_.File("huge.wav");
    WriteWav(huge, 8000, Noise(8000));
    {
        std::fstream f(huge, std::ios::in | std::ios::out | std::ios::binary);
        uint32_t big = 0x7FFFFFF0u;
        f.seekp(40);
        f.write(reinterpret_cast<const char*>(&big), 4);
    }
    ASSERT_EQ(truncate(huge.c_str(), 0x7FFFFFF0ll + 44), 0);
    std::string over = dir_.File("over.wav");
    WriteWav(over, 8000, Noise(8000));
    ASSERT_EQ(truncate(over.c_str(), (32ll << 20) + 1), 0);
    for (const std::string& path : {fifo, huge, over, dir_.path()}) {
        SCOPED_TRACE(path);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto rc = std::make_shared<std::atomic<ULONG>>(0);
        PFNMCIPLAYFILE pfn = pfnMciPlayFile;
        std::thread([pfn, path, done, rc] {
            rc->store(pfn(NULLHANDLE, path.c_str(), 0, nullptr, NULLHANDLE));
            done->store(true);
        }).detach();
        for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done->load()) << "the play did not return";
        EXPECT_NE(rc->load(), 0u) << "it was played";
    }

    /* 40 seconds of noise at 8000 samples a second: the first 30 play. */
    std::vector<int16_t> noise = Noise(8000 * 40);
    std::string longWav = dir_.File("long.wav");
    WriteWav(longWav, 8000, noise);
    std::remove(raw_.c_str());
    EXPECT_EQ(pfnMciPlayFile(NULLHANDLE, longWav.c_str(), 0, nullptr, NULLHANDLE), 0u);
    std::vector<uint8_t> out = ReadBytes(raw_);
    auto has = [&](size_t second) {
        const uint8_t* w = reinterpret_cast<const uint8_t*>(noise.data() + second * 8000);
        return std::search(out.begin(), out.end(), w, w + 2000) != out.end();
    };
    EXPECT_TRUE(has(29)) << "the 30th second did not play";
    EXPECT_FALSE(has(31)) << "the sound played past 30 seconds";
}

TEST_F(AlertTest, PlayFileResults) {
    LoadModule();
    std::vector<int16_t> wav;
    std::string good = WriteNoiseWav(&wav);
    std::string notWav = dir_.File("notes.wav");
    std::ofstream(notWav) << "RIFF but not really";
    EXPECT_EQ(pfnMciPlayFile(NULLHANDLE, good.c_str(), 0, nullptr, NULLHANDLE), 0u);
    EXPECT_NE(pfnMciPlayFile(NULLHANDLE, dir_.File("missing.wav").c_str(), 0, nullptr, NULLHANDLE), 0u);
    EXPECT_NE(pfnMciPlayFile(NULLHANDLE, notWav.c_str(), 0, nullptr, NULLHANDLE), 0u);
    EXPECT_NE(pfnMciPlayFile(NULLHANDLE, "", 0, nullptr, NULLHANDLE), 0u);
    EXPECT_NE(pfnMciPlayFile(NULLHANDLE, nullptr, 0, nullptr, NULLHANDLE), 0u);
}

/* Two alerts at once, one playing the file and one beeping, share SDL's
 * audio set-up without harm, each ending normally. */
TEST_F(AlertTest, OverlappingAlerts) {
    LoadModule();
    std::vector<int16_t> wav;
    std::string good = WriteNoiseWav(&wav);
    std::thread a([&] { pfnMciPlayFile(NULLHANDLE, good.c_str(), 0, nullptr, NULLHANDLE); });
    std::thread b([] {
        for (int i = 0; i < 5; ++i) DosBeep(4000, 20);
    });
    std::thread c([&] { pfnMciPlayFile(NULLHANDLE, good.c_str(), 0, nullptr, NULLHANDLE); });
    a.join();
    b.join();
    c.join();
    /* And SDL's audio still works afterwards. */
    std::remove(raw_.c_str());
    xmeltest::RunTask(AlertTask);
    ExpectBeepPattern(raw_);
}

TEST_F(AlertTest, StackFitsTheTask) {
    LoadModule();
    std::vector<int16_t> wav;
    std::string good = WriteNoiseWav(&wav);
    for (const std::string& path : {std::string(), good}) {
        SetWav(path);
        size_t used = xmeltest::MeasureStack(AlertTask, nullptr);
        std::printf("alert task (%s) used %zu of %zu stack bytes\n", path.empty() ? "beeps" : "sound file", used,
                    xmeltest::TaskStackSize(ALERT_STACK_SIZE));
        /* A page to spare for what another sound driver may need more. */
        EXPECT_LE(used + 4096, xmeltest::TaskStackSize(ALERT_STACK_SIZE)) << (path.empty() ? "beeps" : "sound file");
    }
}

/* With no audio device at all the tone is the X keyboard bell at its
 * pitch and length, and the bell is left as it was found. */
TEST(AlertBell, NoAudioDeviceRingsTheBell) {
    XMEL_NEED_SERVICE(std::getenv("XMEL_X11") && std::getenv("DISPLAY"),
                      "needs an X server: run under scripts/with-x.sh");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int opcode = 0, xkbEvent = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(d, &opcode, &xkbEvent, &xkbError, &major, &minor));
    XkbSelectEvents(d, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);

    XKeyboardState original;
    XGetKeyboardControl(d, &original);
    XKeyboardControl kc;
    kc.bell_pitch = 600;
    kc.bell_duration = 80;
    XChangeKeyboardControl(d, KBBellPitch | KBBellDuration, &kc);
    XSync(d, False);

    setenv("SDL_AUDIODRIVER", "xmel-no-such-driver", 1);
    std::thread t([] {
        DosBeep(4000, 30);
        DosBeep(1000, 20);
    });
    t.join();
    setenv("SDL_AUDIODRIVER", "disk", 1);

    XSync(d, False);
    std::vector<std::pair<int, int>> bells;
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == xkbEvent) {
            const XkbEvent* xe = reinterpret_cast<const XkbEvent*>(&ev);
            if (xe->any.xkb_type == XkbBellNotify) bells.emplace_back(xe->bell.pitch, xe->bell.duration);
        }
    }
    std::vector<std::pair<int, int>> expected = {{4000, 30}, {1000, 20}};
    EXPECT_EQ(bells, expected);

    XKeyboardState after;
    XGetKeyboardControl(d, &after);
    EXPECT_EQ(after.bell_pitch, 600);
    EXPECT_EQ(after.bell_duration, 80u);

    kc.bell_pitch = original.bell_pitch;
    kc.bell_duration = static_cast<int>(original.bell_duration);
    XChangeKeyboardControl(d, KBBellPitch | KBBellDuration, &kc);
    XCloseDisplay(d);
}

TEST(AlertBell, StackFitsTheBellTask) {
    XMEL_NEED_SERVICE(std::getenv("XMEL_X11") && std::getenv("DISPLAY"),
                      "needs an X server: run under scripts/with-x.sh");
    setenv("XMEL_BACKEND", "headless", 1);
    hab = WinInitialize(0);
    setenv("SDL_AUDIODRIVER", "xmel-no-such-driver", 1);
    std::memset(&settings, 0, sizeof settings);
    fMciAvailable = FALSE;
    size_t used = xmeltest::MeasureStack(AlertTask, nullptr);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    std::printf("alert task (X bell) used %zu of %zu stack bytes\n", used, xmeltest::TaskStackSize(ALERT_STACK_SIZE));
    EXPECT_LE(used + 4096, xmeltest::TaskStackSize(ALERT_STACK_SIZE));
}

/* Opening a real sound server takes far more stack than the disk driver:
 * the alert task must hold it, for beeps and for a sound file alike. */
TEST(AlertPulse, StackFitsWithARealSoundServer) {
    XMEL_NEED_SERVICE(std::getenv("XMEL_PULSE") && std::getenv("PULSE_SERVER"),
                      "needs a PulseAudio server: run under scripts/with-pulse.sh");
    TempDir dir;
    std::string path = dir.File("chime.wav");
    WriteWav(path, 22050, Noise(2205));
    setenv("XMEL_BACKEND", "headless", 1);
    hab = WinInitialize(0);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

    CHAR szFailure[64];
    HMODULE hmod = NULLHANDLE;
    void* pfn = nullptr;
    ASSERT_EQ(DosLoadModule(szFailure, sizeof szFailure, "mciapi", &hmod), NO_ERROR);
    ASSERT_EQ(DosQueryProcAddr(hmod, 0, "mciPlayFile", &pfn), NO_ERROR);
    pfnMciPlayFile = reinterpret_cast<PFNMCIPLAYFILE>(pfn);
    fMciAvailable = TRUE;
    EXPECT_EQ(pfnMciPlayFile(NULLHANDLE, path.c_str(), 0, nullptr, NULLHANDLE), 0u) << "no sound through the server";

    std::memset(&settings, 0, sizeof settings);
    for (const std::string& wav : {std::string(), path}) {
        CopyField(settings.szWavFile, sizeof settings.szWavFile, wav.c_str());
        size_t used = xmeltest::MeasureStack(AlertTask, nullptr);
        std::printf("alert task (%s, PulseAudio) used %zu of %zu stack bytes\n", wav.empty() ? "beeps" : "sound file",
                    used, xmeltest::TaskStackSize(ALERT_STACK_SIZE));
        EXPECT_LE(used + 4096, xmeltest::TaskStackSize(ALERT_STACK_SIZE)) << (wav.empty() ? "beeps" : "sound file");
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    fMciAvailable = FALSE;
    pfnMciPlayFile = nullptr;
}

/* ---- A quiet terminal ------------------------------------------------ */

/* The lines a child wrote on standard error while it beeped three times,
 * each time on a thread of its own (each opens its own device), with the
 * environment given and no sound server in reach (ALSA's PulseAudio hook
 * would otherwise take the default device there). */
std::vector<std::string> StderrOfBeeps(const std::vector<std::pair<std::string, std::string>>& env) {
    TempDir dir;
    std::string errFile = dir.File("stderr");
    xmeltest::ChildOutcome o = xmeltest::RunInChild([&](int) {
        if (!std::freopen(errFile.c_str(), "w", stderr)) return 90;
        unsetenv("DISPLAY"); /* no bell either: the beeps only take their time */
        unsetenv("PULSE_SERVER");
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        for (int i = 0; i < 3; i++) std::thread([] { DosBeep(880, 10); }).join();
        return 0;
    });
    EXPECT_TRUE(o.exited && o.code == 0) << xmeltest::Describe(o);
    std::ifstream in(errFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/* A machine without a sound card, as ALSA sees it on any machine: the
 * card its default device uses (ALSA_CARD) is not there.  ALSA would print
 * eight lines of its own at each open; the run says one of its own. */
TEST(AlertQuiet, NoDeviceOnAlsaSaysOneLineAndNothingOfAlsa) {
    void* asound = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
    XMEL_NEED_SERVICE(asound != nullptr, "libasound2 is not installed");
    dlclose(asound);
    std::vector<std::string> lines = StderrOfBeeps({{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CARD", "xmel-no-such-card"}});
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    ASSERT_EQ(lines.size(), 1u) << all;
    EXPECT_EQ(lines[0].rfind("xmel: no audio device could be opened (ALSA: ", 0), 0u) << all;
}

/* With a sound server running and no driver named, SDL's own order takes
 * the server before ALSA (the sound set-up relies on it and names none). */
TEST(AlertPulse, RunningServerIsPreferred) {
    XMEL_NEED_SERVICE(std::getenv("XMEL_PULSE") && std::getenv("PULSE_SERVER"),
                      "needs a PulseAudio server: run under scripts/with-pulse.sh");
    unsetenv("SDL_AUDIODRIVER");
    std::string driver;
    std::thread([&] {
        DosBeep(880, 10);
        const platform::audio::Api* sdl = platform::audio::Acquire();
        const char* d = sdl && sdl->GetCurrentAudioDriver ? sdl->GetCurrentAudioDriver() : nullptr;
        driver = d ? d : "";
        if (sdl) platform::audio::Release();
    }).join();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    EXPECT_EQ(driver, "pulseaudio");
}

}  // namespace
