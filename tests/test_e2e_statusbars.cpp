/*
 * test_e2e_statusbars.cpp - the README's status-bar recipes, taken from
 * the README itself, run with the built `xmel --check` against a server
 * whose reply carries every bar's markup and commands: polybar and
 * lemonbar on the test display (clicked all along, with an area of the
 * test's own that must answer, so that a click that reaches nothing
 * proves nothing), i3blocks on its i3bar protocol, and waybar's JSON
 * read as waybar reads it.  The bar shows xMEL's own words and nothing a
 * server sent runs or becomes markup.
 */
/* ctest: x11 serial */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "support/e2e_support.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

/* What the server answers the user name with: polybar's and lemonbar's
 * actions, Pango markup, dzen's and conky's commands. */
const char kHostileReply[] =
    "-ERR %{A1:touch owned:}click%{A}%{A:touch owned:}x%{A} <b>&amp;</b> ^ca(1,touch owned)y^ca()\r\n";
const char kOwnWords[] = "E4 user name rejected";

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

/* The fenced block that follows the README line starting with `intro`,
 * with the check of the recipes pointed at the built program and
 * profile; "" when the README has no such recipe. */
std::string Recipe(const std::string& intro, const std::string& profile) {
    std::istringstream in(ReadText(XMEL_SOURCE_DIR "/README.md"));
    std::string line, block;
    bool found = false, inside = false;
    while (std::getline(in, line)) {
        if (!found) {
            found = line.rfind(intro, 0) == 0;
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (inside) break;
            inside = true;
            continue;
        }
        if (inside) block += line + "\n";
    }
    const std::string check = "xmel --check ~/.config/xmel/XMEL.INI";
    size_t at = block.find(check);
    if (at == std::string::npos) return "";
    return block.replace(at, check.size(), e2e::ProgramPath() + " --check " + profile);
}

class StatusBars : public ::testing::Test {
protected:
    void SetUp() override {
        rec_ = xmeltest::DefaultRecord();
        std::snprintf(rec_.szServer, sizeof rec_.szServer, "127.0.0.1");
        profile_ = dir_.File("XMEL.INI");
    }
    /* A hostile server for one check, named by the profile. */
    void Serve() {
        srv_ = std::make_unique<ScriptedServer>(
            std::vector<Step>{Send("+OK ready\r\n"), ReadLine(), Send(kHostileReply), Silence()});
        ASSERT_TRUE(srv_->Listening());
        std::snprintf(rec_.szPort, sizeof rec_.szPort, "%u", static_cast<unsigned>(srv_->Port()));
        xmeltest::WriteRecord(profile_, rec_);
    }
    /* The bars and their checks see no keyring: the record's password. */
    e2e::EnvChanges Env() const { return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}; }
    /* Clicks all along the top rows of the screen, where the bars are. */
    static void ClickAlong(int width, int y) {
        for (int x = 4; x < width; x += 16) {
            ASSERT_TRUE(e2e::xdo::MoveTo(x, y));
            ASSERT_TRUE(e2e::xdo::Click(1));
        }
    }
    /* Clicks until the test's own area answered, twice over. */
    void ClickUntilTheControlAnswers(int width, int y, const std::function<bool()>& answered,
                                     const std::function<void()>& forget) {
        for (int round = 0; round < 2; round++) {
            forget();
            bool ok = false;
            for (int sweep = 0; sweep < 8 && !ok; sweep++) {
                ClickAlong(width, y);
                ok = e2e::WaitUntil(answered, 300);
            }
            ASSERT_TRUE(ok) << "the test's own clickable area never answered";
        }
    }

    xmeltest::TempDir dir_;
    SETTINGS rec_;
    std::string profile_;
    std::unique_ptr<ScriptedServer> srv_;
};

TEST_F(StatusBars, I3blocksShowsXmelsOwnWords) {
    XMEL_NEED_SERVICE(e2e::RunCommand({"sh", "-c", "command -v i3blocks"}) == 0, "needs i3blocks");
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string recipe = Recipe("i3blocks (", profile_);
    ASSERT_FALSE(recipe.empty()) << "the README has no i3blocks recipe with xmel --check";
    WriteText(dir_.File("i3blocks.conf"), recipe);

    e2e::Process bar;
    ASSERT_TRUE(bar.Start({"i3blocks", "-c", dir_.File("i3blocks.conf")}, Env(), dir_.path()));
    const std::string block = "\"name\":\"mail\"";
    ASSERT_TRUE(e2e::WaitUntil([&] { return bar.Stdout().find(block) != std::string::npos; }, 10000)) << bar.Stdout();
    std::string out = bar.Stdout();
    bar.Kill();
    /* The block as i3bar gets it: {...,"full_text":"...","name":"mail"}. */
    size_t end = out.find(block);
    size_t start = out.rfind('{', end);
    std::string json = out.substr(start, end - start);
    EXPECT_NE(json.find(std::string("\"full_text\":\"") + kOwnWords + "\""), std::string::npos) << json;
    for (const char* markup : {"<", "&", "%{", "^ca"}) EXPECT_EQ(json.find(markup), std::string::npos) << json;
    EXPECT_TRUE(srv_->Finish());
}

TEST_F(StatusBars, WaybarsJsonRunsTheCheckAndGetsXmelsOwnWords) {
    XMEL_NEED_SERVICE(e2e::RunCommand({"sh", "-c", "command -v jq"}) == 0, "needs jq");
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string recipe = Recipe("waybar (", profile_);
    ASSERT_FALSE(recipe.empty()) << "the README has no waybar recipe with xmel --check";
    /* The module as waybar's config holds it, read by a JSON parser. */
    std::string exec;
    ASSERT_EQ(e2e::RunCommand({"jq", "-r", ".[\"custom/mail\"].exec"}, &exec, "{" + recipe + "}"), 0) << recipe;
    ASSERT_FALSE(exec.empty());
    exec.pop_back(); /* jq's line end */
    /* waybar runs it with sh -c and shows its first line as Pango markup. */
    std::string shown;
    EXPECT_EQ(e2e::RunCommand({"sh", "-c", exec}, &shown, "", Env(), 20000), 0);
    EXPECT_EQ(shown, std::string(kOwnWords) + "\n");
    EXPECT_TRUE(srv_->Finish());
}

TEST_F(StatusBars, PolybarRunsNoActionOfTheServer) {
    XMEL_NEED_X();
    XMEL_NEED_SERVICE(e2e::RunCommand({"sh", "-c", "command -v polybar"}) == 0, "needs polybar");
    e2e::LockDisplay();
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string recipe = Recipe("polybar:", profile_);
    ASSERT_FALSE(recipe.empty()) << "the README has no polybar recipe with xmel --check";
    /* A bar at the top left with the recipe's module and one of the
     * test's own whose action touches `control`. */
    WriteText(dir_.File("polybar.ini"),
              "[bar/test]\n"
              "width = 600\n"
              "height = 24\n"
              "override-redirect = true\n"
              "font-0 = fixed:pixelsize=12\n"
              "modules-left = mail\n"
              "modules-right = control\n"
              "\n" +
                  recipe +
                  "\n"
                  "[module/control]\n"
                  "type = custom/script\n"
                  "exec = echo '%{A1:touch control:}CONTROL AREA OF THE TEST%{A}'\n"
                  "interval = 300\n");
    e2e::Process bar;
    ASSERT_TRUE(bar.Start({"polybar", "-c", dir_.File("polybar.ini"), "-l", "info", "test"}, Env(), dir_.path()));
    ASSERT_TRUE(srv_->Finish(20000)) << "polybar's check did not run";
    const std::string control = dir_.File("control");
    ASSERT_NO_FATAL_FAILURE(ClickUntilTheControlAnswers(
        600, 12, [&] { return Exists(control); }, [&] { unlink(control.c_str()); }));
    EXPECT_FALSE(Exists(dir_.File("owned"))) << "a click ran the server's command";
    bar.Kill();
}

TEST_F(StatusBars, LemonbarPrintsNoActionOfTheServer) {
    XMEL_NEED_X();
    XMEL_NEED_SERVICE(e2e::RunCommand({"sh", "-c", "command -v lemonbar"}) == 0, "needs lemonbar");
    e2e::LockDisplay();
    std::string width = std::to_string(e2e::Screen().width());

    /* The test's own area first: a click that reaches lemonbar prints the
     * area's command. */
    {
        e2e::Process control;
        ASSERT_TRUE(control.Start({"setsid", "sh", "-c",
                                   "{ echo '%{A:control:}CONTROL AREA OF THE TEST ALL ALONG THE BAR%{A}'; "
                                   "exec sleep 60; } | lemonbar -g 600x24+0+0"},
                                  Env(), dir_.path()));
        ASSERT_NO_FATAL_FAILURE(ClickUntilTheControlAnswers(
            600, 12, [&] { return control.Stdout().find("control") != std::string::npos; }, [] {}));
        kill(-control.pid(), SIGKILL);
    }

    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string recipe = Recipe("lemonbar (", profile_);
    ASSERT_FALSE(recipe.empty()) << "the README has no lemonbar recipe with xmel --check";
    /* The recipe as it stands, in a process group of its own so that its
     * loop, sleep and bar end together. */
    e2e::Process bar;
    ASSERT_TRUE(bar.Start({"setsid", "sh", "-c", recipe}, Env(), dir_.path()));
    ASSERT_TRUE(srv_->Finish(20000)) << "the recipe's check did not run";
    ASSERT_TRUE(e2e::WaitUntil([&] {
        return e2e::RunCommand({"xdotool", "search", "--name", "^bar$"}) == 0;
    })) << bar.Stderr();
    for (int sweep = 0; sweep < 2; sweep++) ASSERT_NO_FATAL_FAILURE(ClickAlong(std::stoi(width), 6));
    EXPECT_EQ(bar.Stdout(), "") << "lemonbar was given a clickable area of the server's";
    kill(-bar.pid(), SIGKILL);
}

}  // namespace
