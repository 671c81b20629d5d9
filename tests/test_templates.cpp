/*
 * test_templates.cpp - the menu and dialog templates against the ids
 * that the window and dialog procedures ask for: each id the code uses is
 * in its template exactly once, as the kind of control the code expects,
 * and no template holds an id twice.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "about/about.h"
#include "common/xmel.h"
#include "platform/pmres.h"
#include "platform/pmwin.h"
#include "settings/settingsdlg.h"

namespace {

// One control that a dialog procedure relies on. The id is what is looked up and cls is what the
// template's class must equal; name only labels a failure.
struct Expected {
    const char* name;
    ULONG id;
    const char* cls;
};

/* The items of a dialog template by id (an id twice fails the test). */
std::map<ULONG, const DLGITEMTEMPLATE*> ItemsById(const DLGTEMPLATE* t) {
    // emplace refuses a second item with the same id, so the first one stays in the map and the
    // check below fails for the repeat. EXPECT, not ASSERT, lets the scan go on and name every
    // repeated id.
    std::map<ULONG, const DLGITEMTEMPLATE*> items;
    for (ULONG i = 0; i < t->cItems; i++) {
        const DLGITEMTEMPLATE* item = &t->pItems[i];
        EXPECT_TRUE(items.emplace(item->id, item).second) << "id " << item->id << " twice in dialog " << t->id;
    }
    return items;
}

// Looks up the dialog, indexes its items and checks each expected control for presence and class.
// Controls that the template has beyond the list pass unnoticed. A failed ASSERT returns from this
// helper only, and needs it to return void.
void ExpectControls(ULONG idDialog, std::initializer_list<Expected> expected) {
    const DLGTEMPLATE* t = ResQueryDialog(idDialog);
    ASSERT_NE(t, nullptr) << "no dialog " << idDialog;
    EXPECT_EQ(t->id, idDialog);
    std::map<ULONG, const DLGITEMTEMPLATE*> items = ItemsById(t);
    for (const Expected& e : expected) {
        auto it = items.find(e.id);
        // This must stop the helper: the next line dereferences the iterator, which end() does not
        // allow.
        ASSERT_NE(it, items.end()) << e.name << " is not in dialog " << idDialog;
        EXPECT_STREQ(it->second->pszClass, e.cls) << e.name;
    }
}

TEST(Templates, SettingsDialogHoldsEveryControlItsProcedureUses) {
    ExpectControls(IDD_SETTINGS, {
                                     {"IDC_FLOATONTOP", IDC_FLOATONTOP, WC_BUTTON},
                                     {"IDC_PLAYSOUND", IDC_PLAYSOUND, WC_BUTTON},
                                     {"IDC_SERVER", IDC_SERVER, WC_ENTRYFIELD},
                                     {"IDC_PORT", IDC_PORT, WC_ENTRYFIELD},
                                     {"IDC_USERNAME", IDC_USERNAME, WC_ENTRYFIELD},
                                     {"IDC_PASSWORD", IDC_PASSWORD, WC_ENTRYFIELD},
                                     {"IDC_POLLMINUTES", IDC_POLLMINUTES, WC_SPINBUTTON},
                                     {"IDC_MAILPROGRAM", IDC_MAILPROGRAM, WC_ENTRYFIELD},
                                     {"IDC_PARAMETERS", IDC_PARAMETERS, WC_ENTRYFIELD},
                                     {"IDC_WAVFILE", IDC_WAVFILE, WC_ENTRYFIELD},
                                     {"DID_OK", DID_OK, WC_BUTTON},
                                     {"DID_CANCEL", DID_CANCEL, WC_BUTTON},
                                 });
}

TEST(Templates, AboutDialogHoldsItsButtonAndTexts) {
    ExpectControls(IDD_ABOUT, {
                                  {"IDC_ABOUTTITLE", IDC_ABOUTTITLE, WC_STATIC},
                                  {"IDC_ABOUTCOPYRIGHT", IDC_ABOUTCOPYRIGHT, WC_STATIC},
                                  {"DID_OK", DID_OK, WC_BUTTON},
                              });
}

TEST(Templates, ContextMenuHoldsEveryCommandTheWindowHandles) {
    const MENUTEMPLATE* t = ResQueryMenu(ID_CONTEXTMENU);
    ASSERT_NE(t, nullptr);
    std::map<ULONG, std::string> commands;
    for (ULONG i = 0; i < t->cItems; i++) {
        const MENUITEMTEMPLATE& item = t->pItems[i];
        // Separators are skipped before the map is filled, so their ids take no part in the
        // duplicate check or the comparison.
        if (item.afStyle & MIS_SEPARATOR) continue;
        // An item without text is stored as an empty string, because a std::string cannot be built
        // from a null pointer.
        EXPECT_TRUE(commands.emplace(item.id, item.pszText ? item.pszText : "").second)
            << "command " << item.id << " twice";
    }
    const std::map<ULONG, std::string> expected = {
        {IDM_POLLNOW, "~Poll now"}, {IDM_SETTINGS, "~Settings..."}, {IDM_ABOUT, "~About..."}, {IDM_CLOSE, "~Close"}};
    // Comparing whole maps catches a missing, an extra and a renamed command alike. The order of
    // the items in the menu is not compared, since the map sorts by id.
    EXPECT_EQ(commands, expected);
}

TEST(Templates, NoOtherTemplateAnswers) {
    std::set<ULONG> dialogs;
    // The probe covers ids 0 to 999, so a dialog numbered 1000 or above would not be found here,
    // and an expected one would fail the comparison.
    for (ULONG id = 0; id < 1000; id++)
        if (ResQueryDialog(id)) dialogs.insert(id);
    EXPECT_EQ(dialogs, (std::set<ULONG>{IDD_SETTINGS, IDD_ABOUT}));
    for (ULONG id = 0; id < 1000; id++)
        if (id != ID_CONTEXTMENU) {
            EXPECT_EQ(ResQueryMenu(id), nullptr) << "menu " << id;
        }
}

}  // namespace
