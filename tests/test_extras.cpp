/*
 * test_extras.cpp - the settings beside the record: xmel --set and
 * xmel --get run as a user runs them (XmelMain in a forked child), and
 * the profile file looked at byte for byte afterwards.
 */
/* ctest: unit */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "platform/pmshapi.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/mail_server.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

using namespace xmeltest;
namespace fs = std::filesystem;

namespace {

// Sixty-four hexadecimal digits, 32 in lower and 32 in upper case, 71 characters with the prefix.
// The tests expect it printed and stored exactly as given, so a change that folds the case of a
// fingerprint would show.
const std::string kFingerprint = "sha256:" + std::string(32, 'a') + std::string(32, 'F');

// What one run of the program left behind. The code stays -1 when the child did not exit by
// itself, so it cannot pass for one of the exit codes the tests expect.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// A setting's value as the profile holds it: the characters and one zero byte, so "new" becomes
// four bytes. A value stored without that zero counts as not set.
ByteVec Text(const std::string& s) {
    ByteVec b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class Extras : public ::testing::Test {
protected:
    // The record is 808 patterned bytes rather than real settings, as most tests here only need to
    // see that it comes through unchanged. It is kept in record_ because ExpectStored builds the
    // expected file from it.
    void SetUp() override {
        profile_ = dir_.File("p.ini");
        record_ = Pattern(808, 7);
        WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", record_}}}}));
    }
    // Runs XmelMain in a forked child, so its globals, its environment and its exit stay out of
    // the test process. Standard output comes back through the descriptor that RunInChild hands
    // over, standard error through a file that is read and then removed, so that the two can be
    // checked apart.
    Outcome Xmel(std::vector<std::string> args) {
        std::string errFile = dir_.File("stderr.txt");
        ChildOutcome o = RunInChild([&](int fd) {
            int fdErr = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, 1), dup2(fdErr, 2);
            setenv("XMEL_BACKEND", "headless", 1);
            // The program name goes in before any pointer is taken: inserting moves the strings,
            // and pointers taken earlier could dangle. The closing null pointer is not part of the
            // count passed to XmelMain.
            args.insert(args.begin(), "xmel");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            return XmelMain(static_cast<int>(args.size()), argv.data());
        });
        Outcome r;
        // A child that ended otherwise, by a signal for instance, fails the test here, whatever
        // the caller goes on to compare.
        if (!o.exited) ADD_FAILURE() << Describe(o);
        r.code = o.exited ? o.code : -1;
        r.out = o.data;
        ByteVec err = ReadBytes(errFile);
        r.err.assign(err.begin(), err.end());
        fs::remove(errFile);
        return r;
    }
    /* The file holds the record as it was and exactly these settings. */
    void ExpectStored(const std::vector<ProfileKey>& keys) {
        std::vector<ProfileApp> apps{{"XMELS", {{"XMELS", record_}}}};
        // With no settings left the expected file has no section for them at all, not an empty
        // one. As the whole file is compared, the order of the keys counts too.
        if (!keys.empty()) apps.push_back({EXTRAS_APP, keys});
        EXPECT_EQ(ReadBytes(profile_), CompactProfile(apps));
    }
    TempDir dir_;
    std::string profile_;
    ByteVec record_;
};

TEST_F(Extras, SetStoresBesideTheRecordPrintsAllAndAnEmptyValueClears) {
    Outcome r = Xmel({"--set", "password-command=pass show 'mail/work box'", "--set", "auth=xoauth2", "--set",
                      "certificate=" + kFingerprint, "--set", "count=new", profile_});
    EXPECT_EQ(r.code, 0) << r.err;
    // The listing names all six settings in a fixed order, with nothing after the equals sign for
    // those not set, while the file holds only the four that are.
    EXPECT_EQ(r.out, "password-command=pass show 'mail/work box'\nauth=xoauth2\ncertificate=" + kFingerprint +
                         "\npush=\ncount=new\nnotify=\n");
    EXPECT_EQ(r.err, "");
    ExpectStored({{"password-command", Text("pass show 'mail/work box'")},
                  {"auth", Text("xoauth2")},
                  {"certificate", Text(kFingerprint)},
                  {"count", Text("new")}});

    // An empty value removes the key itself. The two settings not named here must keep their
    // values and their order.
    r = Xmel({"--set", "auth=", "--set", "count=", profile_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "password-command=pass show 'mail/work box'\nauth=\ncertificate=" + kFingerprint +
                         "\npush=\ncount=\nnotify=\n");
    ExpectStored({{"password-command", Text("pass show 'mail/work box'")}, {"certificate", Text(kFingerprint)}});

    /* Clearing what is not set writes nothing and is no error. */
    r = Xmel({"--set", "auth=", "--", profile_});
    EXPECT_EQ(r.code, 0) << r.err;

    r = Xmel({"--get", profile_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "password-command=pass show 'mail/work box'\nauth=\ncertificate=" + kFingerprint +
                         "\npush=\ncount=\nnotify=\n");
}

// Each case must end with code 2, print nothing on standard output and leave the file as it was,
// byte for byte. The case with a good auth before a bad certificate shows that all assignments are
// checked before one is written. The fingerprint cut to 70 characters plus "g" has the right
// length, so only its last digit is wrong, and 1024 characters are one more than the limit.
TEST_F(Extras, AnyWrongAssignmentChangesNothingAndSaysWhy) {
    ByteVec before = ReadBytes(profile_);
    struct Case {
        std::vector<std::string> args;
        std::string err; /* a part of the message */
    } cases[] = {
        {{"--set", "auth=xoauth", profile_}, "auth takes password|xoauth2|oauthbearer|plain|auto"},
        {{"--set", "auth=XOAUTH2", profile_}, "auth takes"},
        {{"--set", "auth=auto", "--set", "certificate=sha256:1234", profile_}, "certificate takes sha256:"},
        {{"--set", "certificate=" + kFingerprint.substr(0, 70) + "g", profile_}, "certificate takes"},
        {{"--set", "certificate=sha1:" + std::string(64, '0'), profile_}, "certificate takes"},
        {{"--set", "push=yes", profile_}, "push takes on|off"},
        {{"--set", "count=unread", profile_}, "count takes unseen|all|new"},
        {{"--set", "notify=yes", profile_}, "notify takes on|off"},
        {{"--set", "password-command=   ", profile_}, "password-command takes"},
        {{"--set", "password-command=a\tb", profile_}, "password-command takes"},
        {{"--set", "password-command=" + std::string(1024, 'x'), profile_}, "at most 1023 bytes"},
        {{"--set", "colour=red", profile_}, "there is no setting colour (the settings: password-command, auth"},
        {{"--set", "auth", profile_}, "--set takes KEY=VALUE, not auth"},
        {{"--set"}, "--set takes KEY=VALUE"},
        {{"--set", "auth=auto", profile_, "more"}, "one profile only"},
        {{"--get", "--set", "auth=auto", profile_}, "unknown option --set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = Xmel(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(profile_), before);
    }
}

TEST_F(Extras, AMissingProfileIsNotCreated) {
    for (const char* opt : {"--set", "--get"}) {
        SCOPED_TRACE(opt);
        // The directory is missing as well as the file, so the last check also catches a run that
        // makes the directory and then gives up.
        std::string missing = dir_.File("sub/missing.ini");
        std::vector<std::string> args{opt};
        if (std::string(opt) == "--set") args.push_back("auth=auto");
        args.push_back(missing);
        Outcome r = Xmel(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("the profile " + missing + " does not exist"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_.File("sub")));
    }
}

TEST_F(Extras, WhatTheKeyDoesNotTakeCountsAsNotSet) {
    /* Stored by hand: a value without its zero byte, one a key does not
     * take, one with a zero inside; only the sound one counts. */
    ByteVec inside = Text("auto");
    // The bytes are now a, u, 0, t, o, 0: properly ended, but read as a C string they would give
    // "au".
    inside.insert(inside.begin() + 2, 0);
    WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", record_}}},
                                         {EXTRAS_APP,
                                          {{"password-command", {'c', 'a', 't'}},
                                           {"auth", inside},
                                           {"certificate", Text("sha256:00")},
                                           {"count", Text("NEW")},
                                           {"unknown", Text("x")}}}}));
    Outcome r = Xmel({"--get", profile_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "password-command=\nauth=\ncertificate=\npush=\ncount=\nnotify=\n");

    WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", record_}}}, {EXTRAS_APP, {{"auth", Text("plain")}}}}));
    // Here the functions are called directly, in a child because they work on global state. The
    // return value tells which check failed, 1 to 5.
    ChildOutcome o = RunInChild([&](int) {
        hab = WinInitialize(0);
        // ExtrasLoad takes no argument, so the path has to be in place before it is called.
        std::strcpy(szProfilePath, profile_.c_str());
        ExtrasLoad();
        CHAR sz[EXTRA_VALUE_SIZE];
        if (!ExtraQuery(EXTRA_AUTH, sz, sizeof sz) || std::strcmp(sz, "plain") != 0) return 1;
        if (ExtraQuery(EXTRA_CERTIFICATE, sz, sizeof sz) || sz[0] != '\0') return 2;
        // "plain" needs six bytes with its zero, so five are one too few.
        if (ExtraQuery("unknown", sz, sizeof sz)) return 3;
        /* Too small a buffer gets nothing rather than a cut value. */
        if (ExtraQuery(EXTRA_AUTH, sz, 5) || sz[0] != '\0') return 4;
        ExtraClear(EXTRA_AUTH);
        if (ExtraQuery(EXTRA_AUTH, sz, sizeof sz)) return 5;
        return 0;
    });
    EXPECT_TRUE(o.exited && o.code == 0) << Describe(o);
    // The child cleared the only setting, and that must have reached the file: only the record is
    // left.
    ExpectStored({});
}

TEST_F(Extras, CheckTakesThePasswordFromTheCommand) {
    SKIP_FORK_BESIDE_THREADS();
    mailtest::ScriptedServer srv(mailtest::GoodScript("+OK 4 400\r\n"));
    SETTINGS rec{};
    snprintf(rec.szServer, sizeof rec.szServer, "127.0.0.1");
    snprintf(rec.szPort, sizeof rec.szPort, "%u", (unsigned)srv.Port());
    snprintf(rec.szUser, sizeof rec.szUser, "tester");
    // This test needs a record that the check can use, so the pattern gives way to real settings
    // naming the local server. Starting from zeros leaves the other fields empty.
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&rec);
    record_.assign(pb, pb + sizeof rec);
    WriteBytes(profile_, CompactProfile({{"XMELS", {{"XMELS", record_}}}}));

    // The quotes and the spaces show that the command goes through shell-style parsing and that
    // its output is taken whole as the password.
    Outcome r = Xmel({"--set", "password-command=printf '%s' 'from the command'", profile_});
    ASSERT_EQ(r.code, 0) << r.err;
    // Stays in force to the end of the test, so both checks run without a session bus.
    SessionBusHidden noBus;
    r = Xmel({"--check", profile_});
    EXPECT_EQ(r.code, 0) << r.err;
    // The server's reply reports 4 messages in 400 bytes, and the count alone is printed.
    EXPECT_EQ(r.out, "4\n");
    EXPECT_TRUE(srv.Finish());
    EXPECT_TRUE(srv.SawPassword("from the command"));
    // The password must not turn up in the messages either.
    EXPECT_EQ(r.err.find("from the command"), std::string::npos);
    /* With a command the keyring is not asked (here it cannot be reached,
     * which would be said on standard error). */
    EXPECT_EQ(r.err.find("keyring"), std::string::npos) << r.err;

    /* A failing command: E10 and its exit status, nothing sent. */
    r = Xmel({"--set", "password-command=sh -c 'echo no token >&2; exit 1'", profile_});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Xmel({"--check", profile_});
    EXPECT_EQ(r.code, ST_COMMAND_FAILED);
    // Standard output, which a status bar would show, gets the fixed words only. What the command
    // itself wrote, "no token", is added on standard error.
    EXPECT_EQ(r.out, "E10 password command failed\n");
    EXPECT_NE(r.err.find("xmel: E10 password command failed: no token\n"), std::string::npos) << r.err;
}

}  // namespace
