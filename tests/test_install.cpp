/*
 * test_install.cpp - the installed program as a user gets it: `cmake --install` into a
 * private prefix, the program run from there (and from a copy of the tree
 * moved elsewhere) finding its sound module below its own prefix, the
 * desktop entry checked by desktop-file-validate and against the files it
 * names, the icon in sizes the hicolor theme knows, the manual page
 * rendered by groff and man without a warning, the documentation agreeing
 * with what the program prints, and the Debian package built by CPack,
 * unpacked and run.
 *
 * The tools are the real ones a packager or a desktop uses; a test whose
 * tool is missing skips, or fails when XMEL_REQUIRE_SERVICES=1.
 */
/* ctest: services */
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/need_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef XMEL_CMAKE_COMMAND
#define XMEL_CMAKE_COMMAND "cmake"
#endif
#ifndef XMEL_CPACK_COMMAND
#define XMEL_CPACK_COMMAND "cpack"
#endif
#ifndef XMEL_INSTALL_BINDIR
#define XMEL_INSTALL_BINDIR "bin"
#endif
#ifndef XMEL_INSTALL_LIBDIR
#define XMEL_INSTALL_LIBDIR "lib"
#endif
#ifndef XMEL_INSTALL_DATADIR
#define XMEL_INSTALL_DATADIR "share"
#endif
#ifndef XMEL_INSTALL_MANDIR
#define XMEL_INSTALL_MANDIR "share/man"
#endif
#ifndef XMEL_INSTALL_DOCDIR
#define XMEL_INSTALL_DOCDIR "share/doc/xmel"
#endif
#ifndef XMEL_PROJECT_VERSION
#define XMEL_PROJECT_VERSION "1.03"
#endif

using xmeltest::ServicesRequired;

/* The full path of a program on PATH, or "" when there is none. */
std::string Tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

#define NEED_TOOL(var, name)                                                    \
    std::string var = Tool(name);                                               \
    if (var.empty()) {                                                          \
        if (ServicesRequired()) {                                               \
            FAIL() << name " is not installed (see scripts/install-deps.sh)";   \
        }                                                                       \
        GTEST_SKIP() << name " is not installed (see scripts/install-deps.sh)"; \
    }

/* A folder of its own below the system's temporary folder, removed with
 * everything in it when the object goes. */
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "xmel-install.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = fs::path(buf.data());
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    int status = -1; /* the exit code; -1 when it did not start or was killed */
    std::string out;
    std::string err;
};

/* Runs a program (no shell) with standard input from /dev/null and its
 * output captured.  `setEnv` entries are NAME=VALUE and replace the
 * inherited ones; `unsetEnv` names are dropped. */
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& setEnv = {},
                   const std::vector<std::string>& unsetEnv = {}, const fs::path& cwd = {}) {
    Outcome o;
    TempDir io;
    if (io.path().empty() || argv.empty()) return o;
    std::string outPath = (io.path() / "out").string(), errPath = (io.path() / "err").string();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string& u : unsetEnv) drop = drop || name == u;
        for (const std::string& s : setEnv) drop = drop || name == s.substr(0, s.find('='));
        if (!drop) env.push_back(entry);
    }
    for (const std::string& s : setEnv) env.push_back(s);
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        o.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return o;
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    o.out = ReadText(outPath);
    o.err = ReadText(errPath);
    return o;
}

std::string Describe(const std::vector<std::string>& argv, const Outcome& o) {
    std::string s;
    for (const std::string& a : argv) s += a + " ";
    return s + "\n  exit " + std::to_string(o.status) + "\n  stdout: " + o.out + "\n  stderr: " + o.err;
}

/* Collapses every run of blanks and line ends into one blank,
 * so that a phrase is found wherever the formatter broke its lines. */
std::string Flatten(const std::string& s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

/* The [Desktop Entry] group of a desktop file as key -> value. */
std::map<std::string, std::string> DesktopEntry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::stringstream in(ReadText(file));
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        size_t eq = line.find('=');
        if (inGroup && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

/* A desktop entry's Exec value as the argument vector a launcher makes
 * of it: the string escapes of the file (\\s, \\n, \\t, \\r, \\\\)
 * first, then blanks between arguments and double quotes, inside which a
 * backslash escapes ", `, $ and itself. */
std::vector<std::string> ExecArguments(const std::string& value) {
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            s += value[i];
            continue;
        }
        char c = value[++i];
        s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    std::vector<std::string> argv;
    std::string arg;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted && c == '\\' && i + 1 < s.size() && std::strchr("\"`$\\", s[i + 1])) {
            arg += s[++i];
        } else if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == ' ' && !quoted) {
            if (inArg) argv.push_back(arg);
            arg.clear();
            inArg = false;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (inArg) argv.push_back(arg);
    return argv;
}

std::set<std::string> Split(const std::string& s, char sep) {
    std::set<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty()) parts.insert(part);
    return parts;
}

/* Width and height from a PNG's IHDR chunk; false when it is no PNG. */
bool PngSize(const fs::path& file, uint32_t* w, uint32_t* h) {
    std::string b = ReadText(file);
    static const char sig[] = "\x89PNG\r\n\x1a\n";
    if (b.size() < 24 || b.compare(0, 8, sig, 8) != 0 || b.compare(12, 4, "IHDR") != 0) return false;
    auto be32 = [&](size_t off) {
        return (uint32_t(uint8_t(b[off])) << 24) | (uint32_t(uint8_t(b[off + 1])) << 16) |
               (uint32_t(uint8_t(b[off + 2])) << 8) | uint32_t(uint8_t(b[off + 3]));
    };
    *w = be32(16);
    *h = be32(20);
    return true;
}

/* The PNG copies of the icon that the build wrote: size folder -> file. */
std::map<std::string, fs::path> BuiltIcons() {
    std::map<std::string, fs::path> icons;
    fs::path root = fs::path(XMEL_BUILD_DIR) / "icons" / "hicolor";
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(root, ec)) {
        fs::path png = d.path() / "apps" / "xmel.png";
        if (fs::exists(png)) icons[d.path().filename().string()] = png;
    }
    return icons;
}

/* The options that `xmel --help` names. */
std::set<std::string> HelpOptions(const std::string& program) {
    Outcome o = RunProgram({program, "--help"});
    std::set<std::string> options;
    const std::string& t = o.out;
    for (size_t i = t.find("--"); i != std::string::npos; i = t.find("--", i + 2)) {
        size_t end = i + 2;
        while (end < t.size() && ((t[end] >= 'a' && t[end] <= 'z') || (end > i + 2 && t[end] == '-'))) ++end;
        if (end > i + 2) options.insert(t.substr(i, end - i));
        i = end - 2;
    }
    return options;
}

/* The line `xmel --check --verbose` traces for the sound module: the
 * path after "xmel: sound module: ". */
std::string TracedModule(const std::string& err) {
    static const std::string head = "xmel: sound module: ";
    std::stringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0) return line.substr(head.size());
    return {};
}

/* `bin/xmel --check --verbose` of an installed tree, started from another
 * folder, on a profile that names no server: no network, no keyring, and
 * the module search as in a real start. */
void ExpectRunsAndFindsModule(const fs::path& prefix, const fs::path& libdir) {
    TempDir work;
    ASSERT_FALSE(work.path().empty());
    fs::path program = prefix / XMEL_INSTALL_BINDIR / "xmel";
    std::vector<std::string> argv = {program.string(), "--check", "--verbose", (work.path() / "XMEL.INI").string()};
    Outcome o = RunProgram(argv, {}, {"XMEL_MODULE_PATH"}, work.path());
    EXPECT_EQ(o.status, ST_SETTINGS_INCOMPLETE) << Describe(argv, o);
    EXPECT_EQ(o.out, std::string("E9 ") + StatusText(ST_SETTINGS_INCOMPLETE) + "\n");

    std::string traced = TracedModule(o.err);
    ASSERT_FALSE(traced.empty()) << "no sound module line in:\n" << o.err;
    fs::path expected = fs::canonical(prefix / libdir / "xmel" / "libmciapi.so");
    std::error_code ec;
    EXPECT_EQ(fs::weakly_canonical(traced, ec), expected)
        << "the program under " << prefix << " took its module from " << traced;
}

/* ---- One installed tree per test program ------------------------------ */

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempDir;
        prefix_ = tree_->path() / "prefix";
        std::vector<std::string> argv = {XMEL_CMAKE_COMMAND, "--install", XMEL_BUILD_DIR, "--prefix", prefix_.string()};
        Outcome o = RunProgram(argv);
        installLog_ = Describe(argv, o);
        installed_ = o.status == 0;
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }

    static fs::path At(const std::string& rel) { return prefix_ / rel; }
    static fs::path ManPage() {
        fs::path gz = At(XMEL_INSTALL_MANDIR "/man1/xmel.1.gz");
        return fs::exists(gz) ? gz : At(XMEL_INSTALL_MANDIR "/man1/xmel.1");
    }

    static TempDir* tree_;
    static fs::path prefix_;
    static bool installed_;
    static std::string installLog_;
};

TempDir* Installed::tree_ = nullptr;
fs::path Installed::prefix_;
bool Installed::installed_ = false;
std::string Installed::installLog_;

TEST_F(Installed, EveryFileLandsInItsPlace) {
    struct {
        std::string rel;
        bool executable;
    } files[] = {
        {XMEL_INSTALL_BINDIR "/xmel", true},
        {XMEL_INSTALL_LIBDIR "/xmel/libmciapi.so", false},
        {XMEL_INSTALL_LIBDIR "/xmel/libxmelx11.so", false},
        {XMEL_INSTALL_LIBDIR "/xmel/libxmeltls.so", false},
        {XMEL_INSTALL_LIBDIR "/xmel/libxmelkeystore.so", false},
        {XMEL_INSTALL_DATADIR "/applications/xmel.desktop", false},
        {XMEL_INSTALL_DOCDIR "/README.md", false},
    };
    for (const auto& f : files) {
        fs::path p = At(f.rel);
        EXPECT_TRUE(fs::is_regular_file(p)) << f.rel << " is not installed";
        if (f.executable) {
            EXPECT_EQ(access(p.c_str(), X_OK), 0) << f.rel << " is not executable";
        }
    }
    EXPECT_TRUE(fs::is_regular_file(ManPage())) << "no manual page below " << At(XMEL_INSTALL_MANDIR);
    /* The module is the program's own, not one for the linker's search. */
    EXPECT_FALSE(fs::exists(At(XMEL_INSTALL_LIBDIR "/libmciapi.so")));
    EXPECT_FALSE(fs::exists(At(XMEL_INSTALL_BINDIR "/libmciapi.so")));
}

TEST_F(Installed, IconsAreTheBuiltCopiesInSizesTheThemeKnows) {
    std::map<std::string, fs::path> built = BuiltIcons();
    ASSERT_FALSE(built.empty()) << "the build wrote no icon below " << XMEL_BUILD_DIR "/icons/hicolor";
    EXPECT_TRUE(built.count("16x16") && built.count("32x32")) << "menus and panels look for 16x16 and 32x32 first";

    /* A folder that the theme's index does not list is never searched. */
    fs::path index = "/usr/share/icons/hicolor/index.theme";
    std::set<std::string> dirs;
    if (fs::exists(index)) {
        std::stringstream in(ReadText(index));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 12, "Directories=") == 0) dirs = Split(line.substr(12), ',');
    } else if (ServicesRequired()) {
        ADD_FAILURE() << "hicolor-icon-theme is not installed: " << index;
    }

    for (const auto& [size, png] : built) {
        SCOPED_TRACE(size);
        fs::path installed = At(XMEL_INSTALL_DATADIR "/icons/hicolor/" + size + "/apps/xmel.png");
        ASSERT_TRUE(fs::exists(installed));
        EXPECT_EQ(ReadText(installed), ReadText(png)) << "the installed icon is not the one the build made";
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(PngSize(installed, &w, &h)) << installed << " is not a PNG";
        EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), size);
        if (!dirs.empty()) {
            EXPECT_TRUE(dirs.count(size + "/apps")) << size << " is no size of the hicolor theme";
        }
    }
}

TEST_F(Installed, ScalableIconIsTheBuiltCopy) {
    fs::path built = fs::path(XMEL_BUILD_DIR) / "icons/hicolor/scalable/apps/xmel.svg";
    fs::path installed = At(XMEL_INSTALL_DATADIR "/icons/hicolor/scalable/apps/xmel.svg");
    ASSERT_TRUE(fs::exists(built)) << built;
    ASSERT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(ReadText(installed), ReadText(built));
    EXPECT_NE(ReadText(installed).find("<svg "), std::string::npos);
}

TEST_F(Installed, ProgramRunsFromThePrefixAndFindsItsModule) { ExpectRunsAndFindsModule(prefix_, XMEL_INSTALL_LIBDIR); }

TEST_F(Installed, MovedTreeStillFindsItsOwnModule) {
    /* The whole tree somewhere else, as a packager's staging folder or a
     * user's home install would be: nothing may point back to the first
     * prefix. */
    fs::path moved = tree_->path() / "elsewhere" / "opt";
    fs::create_directories(moved.parent_path());
    fs::copy(prefix_, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ExpectRunsAndFindsModule(moved, XMEL_INSTALL_LIBDIR);
}

TEST_F(Installed, WindowComesFromTheInstalledDisplayModule) {
    /* Without DISPLAY the program gets as far as opening the display, so
     * its display module has been loaded by then, here with every symbol
     * bound at load (LD_BIND_NOW): the module calls back into the
     * program, which must export all it needs.  A tree without that
     * module says which file is missing.  Neither run writes a profile. */
    fs::path bare = tree_->path() / "bare";
    fs::copy(prefix_, bare, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(fs::remove(bare / XMEL_INSTALL_LIBDIR / "xmel" / "libxmelx11.so"));
    struct {
        const char* what;
        fs::path prefix;
        const char* said;
        const char* notSaid;
    } cases[] = {
        {"the installed tree", prefix_, "cannot open the display", "cannot be loaded"},
        {"a tree without libxmelx11.so", bare, "libxmelx11.so cannot be loaded", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        std::vector<std::string> argv = {(c.prefix / XMEL_INSTALL_BINDIR / "xmel").string(),
                                         (work.path() / "XMEL.INI").string()};
        Outcome o =
            RunProgram(argv, {"XMEL_BACKEND=x11", "LD_BIND_NOW=1"}, {"XMEL_MODULE_PATH", "DISPLAY"}, work.path());
        EXPECT_EQ(o.status, 2) << Describe(argv, o);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << Describe(argv, o);
        if (c.notSaid) {
            EXPECT_EQ(o.err.find(c.notSaid), std::string::npos) << Describe(argv, o);
        }
        EXPECT_FALSE(fs::exists(work.path() / "XMEL.INI"));
    }
}

TEST_F(Installed, DesktopEntryValidatesAndNamesWhatIsInstalled) {
    NEED_TOOL(validate, "desktop-file-validate");
    fs::path entry = At(XMEL_INSTALL_DATADIR "/applications/xmel.desktop");
    for (const fs::path& file : {fs::path(XMEL_SOURCE_DIR "/data/xmel.desktop"), entry}) {
        Outcome o = RunProgram({validate, file.string()});
        EXPECT_EQ(o.status, 0) << file << ":\n" << o.out << o.err;
        /* Hints and warnings are printed with status 0; take none. */
        EXPECT_EQ(o.out + o.err, "") << file;
    }

    std::map<std::string, std::string> keys = DesktopEntry(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Terminal"], "false");
    /* The window's WM_CLASS, so that launchers match it to the entry. */
    EXPECT_EQ(keys["StartupWMClass"], "Xmel");
    std::set<std::string> categories = Split(keys["Categories"], ';');
    EXPECT_TRUE(categories.count("Network") && categories.count("Email")) << keys["Categories"];

    /* TryExec names the installed program, and Exec starts it with the
     * profile run.sh and the autostart entry use, in a home folder whose
     * path holds a blank: a stand-in of that name on PATH says what it
     * was given. */
    EXPECT_TRUE(fs::exists(At(XMEL_INSTALL_BINDIR "/" + keys["TryExec"]))) << "TryExec=" << keys["TryExec"];
    std::vector<std::string> argv = ExecArguments(keys["Exec"]);
    ASSERT_GE(argv.size(), 1u) << "Exec=" << keys["Exec"];
    TempDir stand;
    ASSERT_FALSE(stand.path().empty());
    fs::path fake = stand.path() / keys["TryExec"], home = stand.path() / "my home";
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    Outcome o = RunProgram(argv, {"HOME=" + home.string(), "PATH=" + stand.path().string() + ":/usr/bin:/bin"});
    EXPECT_EQ(o.status, 0) << Describe(argv, o);
    EXPECT_EQ(o.out, (home / ".config/xmel/XMEL.INI").string() + "\n") << "Exec=" << keys["Exec"];

    /* Icon names the installed icon. */
    ASSERT_FALSE(keys["Icon"].empty());
    EXPECT_EQ(keys["Icon"].find('/'), std::string::npos) << "a theme icon is named, not a path";
    bool found = false;
    for (const auto& [size, png] : BuiltIcons())
        found =
            found || fs::exists(At(XMEL_INSTALL_DATADIR "/icons/hicolor/" + size + "/apps/" + keys["Icon"] + ".png"));
    EXPECT_TRUE(found) << "no installed icon is called " << keys["Icon"];
}

TEST_F(Installed, ManualPageRendersWithoutWarnings) {
    NEED_TOOL(groff, "groff");
    NEED_TOOL(man, "man");
    /* groff's -ww turns on every warning, -z throws the output away. */
    std::vector<std::string> check = {groff, "-man", "-ww", "-z", XMEL_SOURCE_DIR "/docs/xmel.1"};
    Outcome g = RunProgram(check);
    EXPECT_EQ(g.status, 0) << Describe(check, g);
    EXPECT_EQ(g.err, "") << Describe(check, g);

    /* The installed (compressed) page through man, as a user reads it. */
    std::vector<std::string> argv = {man, "--warnings", "-l", ManPage().string()};
    Outcome o = RunProgram(argv, {"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"});
    ASSERT_EQ(o.status, 0) << Describe(argv, o);
    EXPECT_EQ(o.err, "") << Describe(argv, o);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "STATUS CODES", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "EXAMPLES"})
        EXPECT_NE(o.out.find(std::string("\n") + section + "\n"), std::string::npos) << "no section " << section;
    EXPECT_NE(o.out.find("xMEL " XMEL_PROJECT_VERSION), std::string::npos)
        << "the page is not of version " XMEL_PROJECT_VERSION;
}

TEST_F(Installed, DocumentationNamesWhatTheProgramPrints) {
    NEED_TOOL(man, "man");
    Outcome page =
        RunProgram({man, "-l", ManPage().string()}, {"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"});
    ASSERT_EQ(page.status, 0) << page.err;
    std::string manText = Flatten(page.out);
    std::string readme = ReadText(XMEL_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());

    /* Every status code with the words --check prints for it. */
    for (ULONG code = 1; code <= 9; ++code) {
        std::string e = "E" + std::to_string(code);
        std::string text = StatusText(code);
        SCOPED_TRACE(e + " " + text);
        EXPECT_NE(manText.find(e + " -- " + text), std::string::npos) << "the manual page lacks it";
        /* The row of the README's table of codes. */
        EXPECT_NE(readme.find("\n| " + e + " | " + text + " | "), std::string::npos)
            << "the table of README.md has no row for it";
    }

    /* Every option of the usage text. */
    std::set<std::string> options = HelpOptions(At(XMEL_INSTALL_BINDIR "/xmel").string());
    EXPECT_TRUE(options.count("--check")) << "the usage text names no --check";
    for (const std::string& opt : options) {
        EXPECT_NE(manText.find(opt), std::string::npos) << opt << " is not in the manual page";
        EXPECT_NE(readme.find(opt), std::string::npos) << opt << " is not in README.md";
    }
}

/* ---- The Debian package ------------------------------------------------ */

std::string Field(const std::string& cmd, const fs::path& deb, const std::string& name) {
    Outcome o = RunProgram({cmd, "-f", deb.string(), name});
    std::string v = o.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

TEST(DebianPackage, BuildsUnpacksAndRuns) {
    NEED_TOOL(dpkgDeb, "dpkg-deb");
    NEED_TOOL(shlibdeps, "dpkg-shlibdeps");
    TempDir out;
    ASSERT_FALSE(out.path().empty());
    /* The package of `cpack -G DEB` in the build folder, made from the
     * built tree as it stands.  A plain cpack first builds the project's
     * preinstall target, which would rebuild (or reconfigure) the tree
     * under the other tests that are running from it; the build's own
     * install script with the same prefix and stripping gives the same
     * package without touching the build. */
    std::vector<std::string> argv = {XMEL_CPACK_COMMAND,
                                     "-G",
                                     "DEB",
                                     "--config",
                                     XMEL_BUILD_DIR "/CPackConfig.cmake",
                                     "-B",
                                     out.path().string(),
                                     "-D",
                                     "CPACK_INSTALL_CMAKE_PROJECTS=",
                                     "-D",
                                     "CPACK_INSTALL_SCRIPTS=" XMEL_BUILD_DIR "/cmake_install.cmake",
                                     "-D",
                                     "CPACK_INSTALL_PREFIX=/usr",
                                     "-D",
                                     "CMAKE_INSTALL_DO_STRIP=1"};
    Outcome o = RunProgram(argv);
    ASSERT_EQ(o.status, 0) << Describe(argv, o);
    fs::path deb;
    for (const auto& e : fs::directory_iterator(out.path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << "cpack wrote no .deb:\n" << o.out;

    EXPECT_EQ(Field(dpkgDeb, deb, "Package"), "xmel");
    EXPECT_EQ(Field(dpkgDeb, deb, "Version"), XMEL_PROJECT_VERSION);
    EXPECT_EQ(Field(dpkgDeb, deb, "Section"), "mail");
    /* dpkg-shlibdeps found the libraries the program links. */
    std::string depends = Field(dpkgDeb, deb, "Depends");
    for (const char* lib : {"libc6", "libfltk1.3", "libsecret-1-0", "libssl3", "libx11-6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from Depends: " << depends;
    /* SDL2 is opened only when a sound plays, out of dpkg-shlibdeps' sight. */
    EXPECT_NE(Field(dpkgDeb, deb, "Recommends").find("libsdl2-2.0-0"), std::string::npos);

    Outcome list = RunProgram({dpkgDeb, "-c", deb.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* path :
         {"bin/xmel", XMEL_INSTALL_LIBDIR "/xmel/libmciapi.so", XMEL_INSTALL_LIBDIR "/xmel/libxmelx11.so",
          "share/applications/xmel.desktop", "share/icons/hicolor/16x16/apps/xmel.png", "share/man/man1/xmel.1.gz",
          "share/doc/xmel/README.md"})
        EXPECT_NE(list.out.find(std::string("./usr/") + path + "\n"), std::string::npos)
            << path << " is not in the package";

    fs::path root = out.path() / "root";
    Outcome x = RunProgram({dpkgDeb, "-x", deb.string(), root.string()});
    ASSERT_EQ(x.status, 0) << x.err;
    ExpectRunsAndFindsModule(root / "usr", XMEL_INSTALL_LIBDIR);
}

}  // namespace
