/*
 * test_e2e_dialogs.cpp - the real program's dialogs on a real X server:
 * the settings dialog of a first start, filled in from the keyboard and
 * giving a working check of a real POP3 server, with the password shown
 * only as placeholders; and the About box from the context menu, with its
 * text on the screen and its three ways to close.
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <chrono>
#include <fstream>
#include <iterator>

using namespace e2e;

namespace {

class e2eDialogs : public E2eTest {
protected:
    /* The region once it has stopped changing for a moment. */
    std::vector<uint32_t> Settled(const Rect& r) {
        std::vector<uint32_t> last = screen_.Capture(r);
        auto since = std::chrono::steady_clock::now();
        WaitUntil(
            [&] {
                std::vector<uint32_t> now = screen_.Capture(r);
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(200);
            },
            3000);
        return last;
    }
};

std::string FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(e2eDialogs, FirstStartAsksForTheSettingsAndTheirPollWorks) {
    const std::string user = UserName("firststart");
    ASSERT_TRUE(Dovecot::AddUser(user, 42));
    const std::string password = Dovecot::Password();
    ASSERT_FALSE(password.empty());
    StartApp({{"SDL_DISKAUDIOFILE", dir_.File("sound.raw")}});

    /* The dialog comes first, alone: the indicator is not up yet. */
    XWin dlg = screen_.WaitClient("xMEL Settings");
    ASSERT_NE(dlg, 0u) << "no settings dialog at the first start; program output:\n" << app_.Stderr();
    XWin early = screen_.FindClient(kTitle);
    EXPECT_FALSE(early && screen_.Viewable(early)) << "the indicator came up before the settings were given";
    Rect dr;
    ASSERT_TRUE(screen_.Geometry(dlg, &dr));

    /* The first control has the focus; Tab follows the template order:
     * float, sound, server, port, user, password. */
    ASSERT_TRUE(xdo::Key("Tab"));
    ASSERT_TRUE(xdo::Key("Tab"));
    ASSERT_TRUE(xdo::Type(Dovecot::Host()));
    ASSERT_TRUE(xdo::Key("Tab"));
    ASSERT_TRUE(xdo::Key("ctrl+a"));
    ASSERT_TRUE(xdo::Type(Dovecot::Port()));
    ASSERT_TRUE(xdo::Key("Tab"));
    ASSERT_TRUE(xdo::Type(user));
    ASSERT_TRUE(xdo::Key("Tab"));

    /* The password field: another text of the same length looks the
     * same, and an empty field looks different. */
    std::vector<uint32_t> before = screen_.Capture(dr);
    ASSERT_TRUE(xdo::Type(std::string(password.size(), 'x')));
    ASSERT_TRUE(WaitUntil([&] { return screen_.Capture(dr) != before; }, 3000)) << "typing showed nothing";
    std::vector<uint32_t> other = Settled(dr);
    ASSERT_TRUE(xdo::Key("ctrl+a"));
    ASSERT_TRUE(xdo::Key("BackSpace"));
    ASSERT_TRUE(WaitUntil([&] { return screen_.Capture(dr) == before; }, 3000))
        << "the emptied password field does not look empty";
    ASSERT_TRUE(xdo::Type(password));
    EXPECT_TRUE(WaitUntil([&] { return screen_.Capture(dr) == other; }, 3000))
        << "the dialog looks different with the real password than with another text of its length: "
           "the password shows in the clear";

    ASSERT_TRUE(xdo::Key("Return"));
    EXPECT_TRUE(WaitUntil([&] { return !screen_.Viewable(dlg); }, 3000)) << "Enter did not close the dialog";

    /* The indicator, in the lower-left corner, with the count the server
     * holds. */
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, TopOf(0));
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-firststart-42"), "");
    EXPECT_TRUE(Dovecot::WaitLogins(user, 1));

    /* Closed, it keeps what was typed, but never the password in the file. */
    SETTINGS saved;
    ASSERT_NO_FATAL_FAILURE(CloseFromMenu(r, &saved));
    EXPECT_EQ(saved.szServer, Dovecot::Host());
    EXPECT_EQ(saved.szPort, Dovecot::Port());
    EXPECT_EQ(saved.szUser, user);
    EXPECT_TRUE(FileBytes(profile_).find(password) == std::string::npos)
        << "the profile file holds the password in the clear";
}

/* The About box's OK button, from its template place (x 48, y 7, 51 by
 * 14 dialog units, y up from the box's lower edge). */
void OkButtonOf(const Rect& box, int* x, int* y) {
    int ux, uy;
    DialogUnits(&ux, &uy);
    *x = box.x + 48 * ux / 4 + (51 * ux / 4) / 2;
    *y = box.y + box.h - (7 * uy / 8 + 14 * uy / 8) + (14 * uy / 8) / 2;
}

TEST_F(e2eDialogs, AboutBoxShowsTheVersionAndClosesWithEnterEscAndItsButton) {
    MakeProfile("about", 3, 300, 300);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));

    const char* ways[] = {"Return", "Escape", "button"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(OpenMenu(ScreenX(r, 15), ScreenY(r, 12)));
        ASSERT_TRUE(xdo::Key("a"));
        XWin box = screen_.WaitClient("Product Information");
        ASSERT_NE(box, 0u) << "no About box";
        Rect br;
        ASSERT_TRUE(screen_.Geometry(box, &br));
        if (std::string(way) == "Return") {
            /* Magenta on black, the product and its version. */
            bool shown = WaitUntil(
                [&] { return ContainsText(screen_.Capture(br), br.w, br.h, "xMEL Version 1.03", 0xFF00FF, 0x000000); },
                3000);
            EXPECT_TRUE(shown) << "\"xMEL Version 1.03\" is not on the About box";
        }
        if (std::string(way) == "button") {
            int bx, by;
            OkButtonOf(br, &bx, &by);
            ASSERT_TRUE(xdo::MoveTo(bx, by));
            ASSERT_TRUE(xdo::Click(1));
        } else {
            ASSERT_TRUE(xdo::Key(way));
        }
        EXPECT_TRUE(WaitUntil([&] { return !screen_.Viewable(box); }, 3000)) << "the About box stayed open";
        EXPECT_TRUE(app_.Running());
    }
    /* Nothing else changed: the indicator still answers. */
    ASSERT_TRUE(OpenMenu(ScreenX(r, 15), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Key("p"));
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 2));
}

}  // namespace
