/*
 * test_profile.cpp - the profile store on real files in a private
 * temporary folder: the exact bytes it writes, what it reads from files it
 * did not write, what it does with damaged files, links, missing and
 * unwritable folders, and that a process killed in the middle of a save
 * leaves a whole file behind.
 */
/* ctest: unit */
#include <dirent.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/pmshapi.h"
#include "support/profile_image.h"

using namespace xmeltest;

namespace {

// Drives the profile calls (open, query, write, close) on files inside a temporary folder made for
// each test and compares the resulting files byte for byte. Expected images come from
// CompactProfile or are patched by hand, while the small helpers wrap the calls, split captured
// messages into lines and read folder contents and modes. Tests typically plant a file, open it,
// query it, write through the handle and then look at the file, at copies moved aside and at
// standard error. Cases that depend on permissions or on sudden death run in forked children,
// which report through exit codes, a file or a pipe.
const ByteVec kEmptyHeader = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string. dir_
        // is set once the folder exists; if the assertion fails, dir_ stays empty and googletest
        // skips the test body.
        std::string tmpl = (std::filesystem::temp_directory_path() / "xmel-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        /* Tests lock folders and files up; open them again to clean up. */
        std::error_code ec;
        // The walk enters a folder when the iterator is incremented, which comes after the chmod
        // of that entry, so a locked folder is open by the time it is read. Links are skipped
        // because chmod follows them and would change the target's mode instead.
        for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// v must not be empty: data() of an empty vector may be null, and null data with a count of 0 is a
// request to delete. Tests that want a value of no bytes therefore call PrfWriteProfileData
// directly with "".
BOOL Write(HINI hini, const char* pszApp, const char* pszKey, const ByteVec& v) {
    return PrfWriteProfileData(hini, pszApp, pszKey, v.data(), ULONG(v.size()));
}

/* The value, or nullopt-like false when the query says there is none. */
bool Query(HINI hini, const char* pszApp, const char* pszKey, ByteVec* pOut) {
    // A value's length is a 16-bit field, so 65535 bytes is the largest value there can be and
    // 70000 bytes of room holds one without cutting it.
    ByteVec buf(70000);
    // The count goes in as the room in the buffer and comes back as the number of bytes copied. A
    // missing key brings back 0, which leaves *pOut empty together with the false result.
    ULONG cb = ULONG(buf.size());
    BOOL f = PrfQueryProfileData(hini, pszApp, pszKey, buf.data(), &cb);
    buf.resize(cb);
    *pOut = buf;
    return f == TRUE;
}

// A line break at the end adds no empty line, and a last piece without one still counts. So "a\n"
// gives one line, "a\nb" gives two and "" gives none, which lets tests count messages by the size
// of the result.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A set makes the comparison independent of the order in which the file system lists names. Hidden
// names are included, so lock files and leftover temporary files show up.
std::set<std::string> FolderEntries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// lstat describes a link itself rather than its target, which is how tests see that a link is
// still a link. The result holds the type bits too, so callers mask it with 07777 to compare
// permissions. A missing path gives 0, which is neither a link nor a regular file.
mode_t Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

/* Runs fn in a child process that holds no privilege over files, as an
 * ordinary user does (the tests may run as root, whom modes do not stop).
 * Returns fn's result (or -1 for an abnormal end); the child's standard
 * error goes to *pStderr. */
int RunUnprivileged(const std::string& errFile, const std::function<int()>& fn, std::string* pStderr) {
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error is redirected before the capabilities go. The file lies in the test's own
        // folder, beside the folders under test, so it does not appear in their listings.
        FILE* f = std::freopen(errFile.c_str(), "w", stderr);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability interface takes two data blocks, and all zeros clears the
        // effective, permitted and inheritable sets. The user id does not change: a child of root
        // still owns the files, but the owner's mode bits now bind it, so 0444 refuses writing.
        __user_cap_data_struct data[2] = {};
        // 100 marks a failed set-up and lies apart from the small codes that fn returns, so a
        // child that kept its privileges cannot pass as a successful run.
        if (!f || syscall(SYS_capset, &hdr, data) != 0) _exit(100);
        int rc = fn();
        std::fflush(stderr);
        // _exit runs no exit handlers and flushes no streams, so output that the parent had
        // buffered at the fork is not printed twice. That is also why stderr is flushed by hand
        // just before.
        _exit(rc);
    }
    int status = 0;
    // The error file is read after the child has ended, so its whole output is there. It is then
    // removed, so that the next call starts afresh.
    waitpid(pid, &status, 0);
    ByteVec err = ReadBytes(errFile);
    pStderr->assign(err.begin(), err.end());
    unlink(errFile.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The settings value of the program: one 808-byte record. */
std::vector<ProfileApp> SettingsOnly(const ByteVec& v) { return {{"XMELS", {{"XMELS", v}}}}; }

}  // namespace

/* ---- Layout ---------------------------------------------------------------- */

TEST_F(ProfileTest, NewFileIsAHeaderAndTheSettingsValueGivesTheCompact884Bytes) {
    // The expected image is laid out by hand, field by field, and then compared with both the
    // store's file and CompactProfile. This anchors the other tests, which rely on CompactProfile
    // alone. The sizes add up as 20 + 20 + 6 + 24 + 6 + 808 = 884.
    std::string path = Path("XMEL.INI");
    HINI hini = PrfOpenProfile(0, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    EXPECT_EQ(ReadBytes(path), kEmptyHeader) << "a missing file is created on open";

    ByteVec value = Pattern(808, 7);
    ASSERT_TRUE(Write(hini, "XMELS", "XMELS", value));
    ASSERT_TRUE(PrfCloseProfile(hini));

    /* header 0..19, application record 20..39, "XMELS" 40..45, key record
     * 46..69, "XMELS" 70..75, the value 76..883 */
    ByteVec expected(884, 0);
    PutU32(expected, 0, 0xFFFFFFFF);
    PutU32(expected, 4, 20);
    PutU32(expected, 8, 884);
    PutU32(expected, 20, 0);  /* no next application */
    PutU32(expected, 24, 46); /* first key */
    // Name lengths count the closing zero byte, so the five letters of "XMELS" give 6. Every
    // length is stored twice, and the two copies must agree or the image is not sound.
    PutU16(expected, 32, 6);
    PutU16(expected, 34, 6);
    PutU32(expected, 36, 40);
    PutText(expected, 40, "XMELS");
    PutU32(expected, 46, 0); /* no next key */
    PutU16(expected, 54, 6);
    PutU16(expected, 56, 6);
    PutU32(expected, 58, 70);
    // Value lengths are 16 bits wide as well, which sets the limit of 65535 bytes that the
    // round-trip test goes up to.
    PutU16(expected, 62, 808);
    PutU16(expected, 64, 808);
    PutU32(expected, 66, 76);
    PutText(expected, 70, "XMELS");
    std::copy(value.begin(), value.end(), expected.begin() + 76);
    ASSERT_EQ(expected.size(), 884u);

    EXPECT_EQ(ReadBytes(path), expected);
    EXPECT_EQ(CompactProfile(SettingsOnly(value)), expected) << "the test's own writer agrees";
    EXPECT_TRUE(platform::ProfileImageIsSound(expected.data(), expected.size()));
}

// Follows one handle through additions, refusals, replacements and deletions, comparing whole
// files at each stage. Because the images are compared byte for byte, the order of applications
// and keys is checked too: new entries go to the end, and a replaced value keeps its place.
TEST_F(ProfileTest, ValuesRoundTripWithDeletesAndEveryWriteReachesTheFile) {
    std::string path = Path("round.ini");
    HINI hini = PrfOpenProfile(0, path.c_str());
    ByteVec server = {'p', 'o', 'p', '.', 'e', 'x'};
    ByteVec big = Pattern(65535, 4);
    ASSERT_TRUE(Write(hini, "Mail", "Server", server));
    // The pointer is not null, so this stores a value of 0 bytes. Null with the same count would
    // delete the key, as is done to "Port" further down.
    ASSERT_TRUE(PrfWriteProfileData(hini, "Mail", "Empty", "", 0));
    ASSERT_TRUE(Write(hini, "Mail", "Port", {'1', '1', '0', 0}));
    ASSERT_TRUE(Write(hini, "Other", "A", Pattern(100, 3)));
    ASSERT_TRUE(Write(hini, "Other", "B", big));
    ASSERT_TRUE(Write(hini, "mail", "Server", {'x'})) << "names are case-sensitive";

    /* Written through at once, before any close. */
    EXPECT_EQ(ReadBytes(path),
              CompactProfile({{"Mail", {{"Server", server}, {"Empty", {}}, {"Port", {'1', '1', '0', 0}}}},
                              {"Other", {{"A", Pattern(100, 3)}, {"B", big}}},
                              {"mail", {{"Server", {'x'}}}}}));

    ByteVec before = ReadBytes(path);
    // One byte more than the length field can hold: 65536 cut to 16 bits would be 0. The name in
    // the next refusal fails in the same way, since 65535 letters and the zero byte make 65536.
    ByteVec tooBig(65536, 1);
    EXPECT_FALSE(Write(hini, "Other", "C", tooBig));
    EXPECT_FALSE(PrfWriteProfileData(hini, std::string(65535, 'n').c_str(), "K", "v", 1));
    EXPECT_FALSE(PrfWriteProfileData(hini, "Mail", nullptr, "x", 1)) << "data for no key is ambiguous";
    EXPECT_EQ(ReadBytes(path), before) << "refused writes leave the file alone";

    ByteVec server2 = {'i', 'm', 'a', 'p'};
    ASSERT_TRUE(Write(hini, "Mail", "Server", server2)) << "replaced in place";
    ASSERT_TRUE(Write(hini, "Gone", "X", {1}));
    // A null key with null data removes the application with all its keys, while a null key with
    // data is refused above. "Gone" must therefore be missing from the image compared after the
    // close.
    ASSERT_TRUE(PrfWriteProfileData(hini, "Gone", nullptr, nullptr, 0)) << "whole application";
    ASSERT_TRUE(PrfWriteProfileData(hini, "Mail", "Port", nullptr, 0)) << "one key";
    ASSERT_TRUE(Write(hini, "Solo", "Only", {2}));
    ASSERT_TRUE(PrfWriteProfileData(hini, "Solo", "Only", nullptr, 0)) << "last key takes its application";
    EXPECT_TRUE(PrfWriteProfileData(hini, "Nowhere", "Nothing", nullptr, 0)) << "nothing to delete";
    ASSERT_TRUE(PrfCloseProfile(hini));

    EXPECT_EQ(ReadBytes(path), CompactProfile({{"Mail", {{"Server", server2}, {"Empty", {}}}},
                                               {"Other", {{"A", Pattern(100, 3)}, {"B", big}}},
                                               {"mail", {{"Server", {'x'}}}}}));

    // A new handle is opened after the close, so these answers come from what was saved and not
    // from anything the first handle remembered.
    hini = PrfOpenProfile(0, path.c_str());
    ByteVec v;
    EXPECT_TRUE(Query(hini, "Mail", "Server", &v));
    EXPECT_EQ(v, server2);
    EXPECT_TRUE(Query(hini, "Mail", "Empty", &v)) << "a 0-length value exists";
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(Query(hini, "Other", "B", &v));
    EXPECT_EQ(v, big);
    EXPECT_FALSE(Query(hini, "Mail", "Port", &v));
    EXPECT_FALSE(Query(hini, "Gone", "X", &v));
    EXPECT_FALSE(Query(hini, "Solo", "Only", &v));
    EXPECT_FALSE(Query(hini, "MAIL", "Server", &v));

    /* Short buffers get the start of the value and the count copied. */
    uint8_t ab[4] = {};
    // Here the count is the room offered: a 100-byte value and 4 bytes of room give TRUE with 4
    // copied, so the result alone does not tell that a value was cut. PrfQueryProfileSize gives
    // the full length.
    ULONG cb = sizeof ab;
    EXPECT_TRUE(PrfQueryProfileData(hini, "Other", "A", ab, &cb));
    EXPECT_EQ(cb, 4u);
    ByteVec a = Pattern(100, 3);
    EXPECT_EQ(ByteVec(ab, ab + 4), ByteVec(a.begin(), a.begin() + 4));
    // With a null buffer the stated 500 bytes count for nothing: the call still succeeds because
    // the key exists, and the count drops to 0. A missing key gives the same count, so only the
    // return value separates the two.
    cb = 500;
    EXPECT_TRUE(PrfQueryProfileData(hini, "Other", "A", nullptr, &cb));
    EXPECT_EQ(cb, 0u);
    cb = 500;
    EXPECT_FALSE(PrfQueryProfileData(hini, "Other", "Z", ab, &cb));
    EXPECT_EQ(cb, 0u);
    EXPECT_TRUE(PrfQueryProfileSize(hini, "Other", "B", &cb));
    EXPECT_EQ(cb, 65535u);
    EXPECT_FALSE(PrfQueryProfileSize(hini, "Other", "Z", &cb));
    EXPECT_TRUE(PrfCloseProfile(hini));
}

// A closed handle must fail in each call, a second close included, rather than reach the file
// again. The final comparison shows that the write through it left the file as the open created
// it.
TEST_F(ProfileTest, HandlesAreChecked) {
    EXPECT_EQ(PrfOpenProfile(0, nullptr), NULLHANDLE);
    EXPECT_EQ(PrfOpenProfile(0, ""), NULLHANDLE);
    HINI hini = PrfOpenProfile(0, Path("h.ini").c_str());
    ASSERT_TRUE(PrfCloseProfile(hini));
    EXPECT_FALSE(PrfCloseProfile(hini));
    ULONG cb = 4;
    uint8_t ab[4];
    EXPECT_FALSE(PrfQueryProfileData(hini, "A", "B", ab, &cb));
    EXPECT_FALSE(PrfWriteProfileData(hini, "A", "B", ab, 4));
    EXPECT_FALSE(PrfWriteProfileData(NULLHANDLE, "A", "B", ab, 4));
    EXPECT_EQ(ReadBytes(Path("h.ini")), kEmptyHeader);
}

/* ---- Files written elsewhere -------------------------------------------------- */

TEST_F(ProfileTest, EmptyAndHeaderOnlyFilesAreEmptyProfiles) {
    ByteVec headerZeroLength = kEmptyHeader;
    // A length field of 0 in the header is accepted as an empty profile as well, although the file
    // holds 20 bytes. No case here may leave a message or a copy set aside, which is what
    // separates an empty profile from a damaged one.
    PutU32(headerZeroLength, 8, 0);
    struct Case {
        const char* what;
        ByteVec bytes;
    } cases[] = {{"0 bytes", {}}, {"header only", kEmptyHeader}, {"header with length 0", headerZeroLength}};
    ByteVec value = Pattern(808, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Path("empty.ini");
        WriteBytes(path, c.bytes);
        HINI hini = PrfOpenProfile(0, path.c_str());
        ByteVec v;
        EXPECT_FALSE(Query(hini, "XMELS", "XMELS", &v));
        EXPECT_EQ(ReadBytes(path), c.bytes) << "opening changes nothing";
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Write(hini, "XMELS", "XMELS", value));
        PrfCloseProfile(hini);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ReadBytes(path), CompactProfile(SettingsOnly(value)));
        EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
    }
}

TEST_F(ProfileTest, NonCompactFileIsReadByItsLinksAndOtherEntriesSurviveASave) {
    /* Records out of file order, gaps of garbage, reserved fields set,
     * unreferenced bytes after the header's length.  Links:
     * header -> ALPHA@300 -> XMELS@100;
     * ALPHA: k1@200 -> k2@150;  XMELS: Z@40 -> XMELS@174. */
    ByteVec b(420, 0xCC);
    PutU32(b, 0, 0xFFFFFFFF);
    PutU32(b, 4, 300);
    // The header claims 400 of the 420 bytes. The 20 bytes behind that are filler, and they must
    // neither make the file unsound nor survive the save.
    PutU32(b, 8, 400);
    PutU32(b, 12, 0x12345678);
    PutU32(b, 16, 1);

    // Writes an application record at the given place: next record, first key, a reserved field
    // with a value that must be ignored, the name length twice and the name's offset. The name
    // itself goes wherever nameAt says, apart from its record.
    auto app = [&](size_t at, uint32_t next, uint32_t keys, const std::string& name, size_t nameAt) {
        PutU32(b, at, next);
        PutU32(b, at + 4, keys);
        PutU32(b, at + 8, 0xDEADBEEF);
        PutU16(b, at + 12, uint16_t(name.size() + 1));
        PutU16(b, at + 14, uint16_t(name.size() + 1));
        PutU32(b, at + 16, uint32_t(nameAt));
        PutText(b, nameAt, name);
    };
    // Key records are 24 bytes, with the next record and a reserved field first, then name length
    // twice and offset, then value length twice and offset. The caller must pick places that do
    // not overlap, since overlapping pieces make an image unsound.
    auto key = [&](size_t at, uint32_t next, const std::string& name, size_t nameAt, const ByteVec& v, size_t valueAt) {
        PutU32(b, at, next);
        PutU32(b, at + 4, 7);
        PutU16(b, at + 8, uint16_t(name.size() + 1));
        PutU16(b, at + 10, uint16_t(name.size() + 1));
        PutU32(b, at + 12, uint32_t(nameAt));
        PutU16(b, at + 16, uint16_t(v.size()));
        PutU16(b, at + 18, uint16_t(v.size()));
        PutU32(b, at + 20, uint32_t(valueAt));
        PutText(b, nameAt, name);
        std::copy(v.begin(), v.end(), b.begin() + valueAt);
    };
    ByteVec hello = {'h', 'e', 'l', 'l', 'o'};
    ByteVec z = {0, 1, 2};
    ByteVec oldSettings = Pattern(16, 9);
    app(300, 100, 200, "ALPHA", 380);
    app(100, 0, 40, "XMELS", 386);
    key(200, 150, "k1", 230, hello, 233);
    // This value has no bytes, so its offset of 10 may point into the header: nothing is read
    // there and nothing overlaps.
    key(150, 0, "k2", 240, {}, 10);
    // Pieces may touch: this record ends at 63, its name fills 64 and 65, and the value starts at
    // 66.
    key(40, 174, "Z", 64, z, 66);
    key(174, 0, "XMELS", 270, oldSettings, 120);
    ASSERT_EQ(b.size(), 420u);
    ASSERT_TRUE(platform::ProfileImageIsSound(b.data(), b.size()));

    std::string path = Path("foreign.ini");
    WriteBytes(path, b);
    HINI hini = PrfOpenProfile(0, path.c_str());
    ByteVec v;
    EXPECT_TRUE(Query(hini, "ALPHA", "k1", &v));
    EXPECT_EQ(v, hello);
    EXPECT_TRUE(Query(hini, "ALPHA", "k2", &v));
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(Query(hini, "XMELS", "Z", &v));
    EXPECT_EQ(v, z);
    EXPECT_TRUE(Query(hini, "XMELS", "XMELS", &v));
    EXPECT_EQ(v, oldSettings);
    EXPECT_EQ(ReadBytes(path), b) << "reading alone never rewrites";

    ByteVec settingsValue = Pattern(808, 2);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Write(hini, "XMELS", "XMELS", settingsValue));
    PrfCloseProfile(hini);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The saved order is that of the links, not of the places in the file: ALPHA comes first
    // although its record lay at 300, behind the one of XMELS at 100. The replaced value grows
    // from 16 to 808 bytes and stays behind Z.
    EXPECT_EQ(ReadBytes(path), CompactProfile({{"ALPHA", {{"k1", hello}, {"k2", {}}}},
                                               {"XMELS", {{"Z", z}, {"XMELS", settingsValue}}}}));
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
}

/* ---- Damaged files ------------------------------------------------------------- */

TEST_F(ProfileTest, DamagedFilesAreNeverReadAndAreMovedAsideAtTheFirstSave) {
    /* A sound base to break:  XMELS@20 (name 40, key 46, key name 70,
     * value 76..883) -> OTHER@884 (name 904): K1@910 (name 934, value 937,
     * 2 bytes) -> K2@939 (name 963, value 966, 4 bytes); 970 bytes. */
    const ByteVec base = CompactProfile(
        {{"XMELS", {{"XMELS", Pattern(808, 5)}}}, {"OTHER", {{"K1", {'v', '1'}}, {"K2", {'v', 'a', 'l', '2'}}}}});
    ASSERT_EQ(base.size(), 970u);
    ASSERT_TRUE(platform::ProfileImageIsSound(base.data(), base.size()));

    using Patch = std::function<void(ByteVec&)>;
    // Both helpers return a patch that carries its offset and value along as copies, since it runs
    // later, in the loop.
    auto u32 = [](size_t off, uint32_t v) -> Patch { return [=](ByteVec& b) { PutU32(b, off, v); }; };
    auto u16 = [](size_t off, uint16_t v) -> Patch { return [=](ByteVec& b) { PutU16(b, off, v); }; };
    // Offsets are record start plus field: 36 is 20 + 16, a name offset; 888 is 884 + 4, a first
    // key; 951 is 939 + 12. Some values are chosen to fool 32-bit sums: a value at 0xFFFFFFF0 with
    // 808 bytes would seem to end at 792, inside the 970 bytes. The links that loop or share keys
    // are each within range, so range checks alone would let them through.
    struct Case {
        const char* what;
        Patch patch;
    } cases[] = {
        {"bad signature", u32(0, 0xFFFFFFFE)},
        {"header cut short", [](ByteVec& b) { b.resize(12); }},
        {"header length beyond the end", u32(8, 971)},
        {"first application at the end", u32(4, 970)},
        {"first application near 2^32", u32(4, 0xFFFFFFF0)},
        {"application record crossing the end", u32(4, 960)},
        {"application name outside", u32(36, 0xFFFFFFFE)},
        {"application name lengths unequal", u16(34, 7)},
        {"application name without zero byte", [](ByteVec& b) { b[45] = 'X'; }},
        {"application name of length 0", [](ByteVec& b) { PutU16(b, 32, 0), PutU16(b, 34, 0); }},
        {"key record outside", u32(888, 0x7FFFFFFF)},
        {"next key crossing the end", u32(910, 969)},
        {"key name lengths unequal", u16(56, 5)},
        {"key name without zero byte", [](ByteVec& b) { b[75] = 'Y'; }},
        {"key name beyond the end", [](ByteVec& b) { PutU32(b, 951, 969), PutU16(b, 947, 4), PutU16(b, 949, 4); }},
        {"value lengths unequal", u16(64, 807)},
        {"value running past the end", [](ByteVec& b) { PutU16(b, 955, 0xFFFF), PutU16(b, 957, 0xFFFF); }},
        {"value offset wrapping 32 bits", u32(66, 0xFFFFFFF0)},
        {"applications linked in a loop", u32(884, 20)},
        {"application linked to itself", u32(20, 20)},
        {"keys linked in a loop", u32(939, 910)},
        {"key linked to itself", u32(910, 910)},
        {"two applications sharing keys", u32(888, 46)},
    };

    std::string path = Path("XMEL.INI");
    ByteVec settingsValue = Pattern(808, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteVec damaged = base;
        c.patch(damaged);
        // Makes sure the patch really changed something, since a patch that writes the bytes
        // already there would leave a sound file.
        ASSERT_NE(damaged, base);
        EXPECT_FALSE(platform::ProfileImageIsSound(damaged.data(), damaged.size()));
        WriteBytes(path, damaged);
        // The first name for a copy is already taken, so this round's damaged file has to go to
        // ".damaged.1".
        WriteBytes(path + ".damaged", {'o', 'l', 'd'});

        HINI hini = PrfOpenProfile(0, path.c_str());
        ByteVec v;
        EXPECT_FALSE(Query(hini, "XMELS", "XMELS", &v));
        EXPECT_FALSE(Query(hini, "OTHER", "K1", &v));
        EXPECT_EQ(ReadBytes(path), damaged) << "opening changes nothing";

        testing::internal::CaptureStderr();
        EXPECT_TRUE(Write(hini, "XMELS", "XMELS", settingsValue));
        EXPECT_TRUE(Write(hini, "XMELS", "Second", {1})) << "the second save just saves";
        PrfCloseProfile(hini);
        std::vector<std::string> lines = Lines(testing::internal::GetCapturedStderr());

        // Two saves give exactly one line, because after the first one the profile is sound again.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(path + ".damaged.1"), std::string::npos) << lines[0];
        EXPECT_EQ(ReadBytes(path + ".damaged"), (ByteVec{'o', 'l', 'd'})) << "an earlier copy is never replaced";
        EXPECT_EQ(ReadBytes(path + ".damaged.1"), damaged) << "the old bytes are kept beside it";
        // Nothing is rescued from a damaged file: OTHER is gone although many of the patches left
        // its records untouched. What was written through this handle is all the new file holds.
        EXPECT_EQ(ReadBytes(path), CompactProfile({{"XMELS", {{"XMELS", settingsValue}, {"Second", {1}}}}}));
        // Frees the number for the next case, which would otherwise end up at ".damaged.2".
        unlink((path + ".damaged.1").c_str());
    }
}

/* Files that would cost far more than their size to read or to save. */
TEST_F(ProfileTest, HugeAndAmplifiedFilesAreDamagedWithoutBeingReadWhole) {
    /* 200 keys whose names and values all point at the same 64 KB:
     * 13 MB of profile described by a 13 KB file. */
    auto amplified = [](ByteVec& b) {
        // The key records end at 4846, where the shared text starts, so the file takes 4846 +
        // 65535 = 70381 bytes. Written out separately, the 200 names and 200 values would come to
        // 26,214,000 bytes.
        const size_t keys = 200, offName = 20 + 20 + 6 + keys * 24, cbName = 65535;
        b.assign(offName + cbName, 'n');
        PutU32(b, 0, 0xFFFFFFFF), PutU32(b, 4, 20), PutU32(b, 8, uint32_t(b.size()));
        PutU32(b, 20, 0), PutU32(b, 24, 46), PutU16(b, 32, 6), PutU16(b, 34, 6), PutU32(b, 36, 40);
        PutText(b, 40, "XMELS");
        for (size_t k = 0; k < keys; ++k) {
            size_t at = 46 + k * 24;
            PutU32(b, at, k + 1 < keys ? uint32_t(at + 24) : 0), PutU32(b, at + 4, 0);
            // Name and value of each key have the full 65535 bytes and the same offset. Every
            // range lies inside the file, so an entry looked at by itself gives no reason to
            // refuse it.
            PutU16(b, at + 8, 0xFFFF), PutU16(b, at + 10, 0xFFFF), PutU32(b, at + 12, uint32_t(offName));
            PutU16(b, at + 16, 0xFFFF), PutU16(b, at + 18, 0xFFFF), PutU32(b, at + 20, uint32_t(offName));
        }
        // The last byte ends the shared name with the required zero, which leaves the sharing as
        // the thing that makes the image damaged.
        b.back() = 0;
    };
    const ByteVec base = CompactProfile({{"XMELS", {{"XMELS", Pattern(808, 5)}}}});
    // truncate lengthens a file with a hole, so the huge ones take almost no disk space. They
    // begin with a sound profile, and bytes behind the header's length are allowed, so size alone
    // condemns them. Cut to 32 bits, 100 GiB would be 0 and look like an empty file, while 3 GiB
    // would be negative as a signed number.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"sparse 100 GiB", [&](const std::string& p) { WriteBytes(p, base), truncate(p.c_str(), 100ll << 30); }},
        {"sparse 3 GiB", [&](const std::string& p) { WriteBytes(p, base), truncate(p.c_str(), 3ll << 30); }},
        {"just over 16 MiB", [&](const std::string& p) { WriteBytes(p, base), truncate(p.c_str(), (16 << 20) + 1); }},
        {"keys sharing one long name and value",
         [&](const std::string& p) {
             ByteVec b;
             amplified(b);
             WriteBytes(p, b);
         }},
        {"a value over its own key record",
         [&](const std::string& p) {
             ByteVec b = base;
             // From 46 the 808 bytes reach to 853, within the file but across the key record at
             // 46..69.
             PutU32(b, 66, 46); /* the value starts at the key record */
             WriteBytes(p, b);
         }},
        {"a key name inside the value",
         [&](const std::string& p) {
             ByteVec b = base;
             // The name becomes two bytes at 80 and 81, inside the value at 76..883. The zero at
             // 81 ends it properly, so the overlap is the one thing wrong.
             PutU16(b, 54, 2), PutU16(b, 56, 2), PutU32(b, 58, 80), b[81] = 0;
             WriteBytes(p, b);
         }},
    };
    std::string path = Path("XMEL.INI");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(path);
        struct stat stBefore;
        ASSERT_EQ(stat(path.c_str(), &stBefore), 0);
        HINI hini = PrfOpenProfile(0, path.c_str());
        ByteVec v;
        EXPECT_FALSE(Query(hini, "XMELS", "XMELS", &v));
        EXPECT_EQ(platform::QueryProfileState(hini, nullptr), platform::ProfileState::Damaged);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Write(hini, "XMELS", "XMELS", Pattern(808, 6)));
        PrfCloseProfile(hini);
        // The capture has to be ended before the next round can start one; the text itself is not
        // checked here.
        testing::internal::GetCapturedStderr();
        struct stat stAside;
        ASSERT_EQ(stat((path + ".damaged").c_str(), &stAside), 0) << "kept aside like any damaged profile";
        // Sizes are compared instead of contents, as reading 100 GiB back is out of the question.
        EXPECT_EQ(stAside.st_size, stBefore.st_size);
        EXPECT_EQ(ReadBytes(path), CompactProfile(SettingsOnly(Pattern(808, 6))));
        unlink((path + ".damaged").c_str());
    }
}

TEST_F(ProfileTest, DamagedCopiesAreNumberedAndTheOldestAreKept) {
    std::string path = Path("XMEL.INI");
    // Plants a damaged file, saves over it once and returns the message. The check inside is an
    // EXPECT because a fatal ASSERT returns without a value and cannot be used in a function that
    // returns a string.
    auto damagedSave = [&](unsigned seed) {
        ByteVec bad = Pattern(40, seed); /* no signature: damaged */
        WriteBytes(path, bad);
        HINI hini = PrfOpenProfile(0, path.c_str());
        testing::internal::CaptureStderr();
        bool ok = Write(hini, "XMELS", "XMELS", Pattern(808, 1));
        std::string err = testing::internal::GetCapturedStderr();
        PrfCloseProfile(hini);
        EXPECT_TRUE(ok);
        return err;
    };
    for (unsigned i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        std::string err = damagedSave(100 + i);
        std::string aside = path + ".damaged" + (i ? "." + std::to_string(i) : "");
        // The space behind the name tells ".damaged" from ".damaged.1", which begins with the same
        // letters.
        EXPECT_NE(err.find(aside + " "), std::string::npos) << err;
    }
    // All ten names, ".damaged" and ".damaged.1" to ".damaged.9", are taken now. The save still
    // succeeds and the message says so, but this eleventh damaged file is not kept, and the loop
    // below shows that no earlier copy made way for it.
    std::string err = damagedSave(200);
    EXPECT_NE(err.find("10 damaged copies"), std::string::npos) << err;
    for (unsigned i = 0; i < 10; ++i) {
        std::string aside = path + ".damaged" + (i ? "." + std::to_string(i) : "");
        EXPECT_EQ(ReadBytes(aside), Pattern(40, 100 + i)) << aside << " is the copy it was";
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged.10"));
    EXPECT_EQ(ReadBytes(path), CompactProfile(SettingsOnly(Pattern(808, 1))));
}

/* ---- Links and folders ---------------------------------------------------------- */

TEST_F(ProfileTest, SymbolicLinksStayLinksAndTheirTargetIsReplaced) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    const ByteVec old = CompactProfile({{"OTHER", {{"K", {'k'}}}}, {"XMELS", {{"XMELS", Pattern(808, 1)}}}});
    WriteBytes(Path("real/target.ini"), old);
    // A mode set on purpose, so that a replacement file created with default permissions would be
    // noticed.
    chmod(Path("real/target.ini").c_str(), 0640);
    /* hop.ini -> XMEL.INI -> real/target.ini, both relative */
    ASSERT_EQ(symlink("real/target.ini", Path("XMEL.INI").c_str()), 0);
    ASSERT_EQ(symlink("XMEL.INI", Path("hop.ini").c_str()), 0);

    // Opening through two links makes the store resolve the whole chain. If it replaced the name
    // it was given, hop.ini would turn into a regular file and the target would keep its old
    // contents.
    HINI hini = PrfOpenProfile(0, Path("hop.ini").c_str());
    ByteVec v;
    EXPECT_TRUE(Query(hini, "OTHER", "K", &v));
    ByteVec value = Pattern(808, 2);
    ASSERT_TRUE(Write(hini, "XMELS", "XMELS", value));
    PrfCloseProfile(hini);

    EXPECT_TRUE(S_ISLNK(Mode(Path("hop.ini"))));
    EXPECT_TRUE(S_ISLNK(Mode(Path("XMEL.INI"))));
    EXPECT_EQ(std::filesystem::read_symlink(Path("XMEL.INI")), "real/target.ini");
    EXPECT_TRUE(S_ISREG(Mode(Path("real/target.ini"))));
    EXPECT_EQ(Mode(Path("real/target.ini")) & 07777, 0640u) << "the replaced file keeps its permissions";
    EXPECT_EQ(ReadBytes(Path("real/target.ini")),
              CompactProfile({{"OTHER", {{"K", {'k'}}}}, {"XMELS", {{"XMELS", value}}}}));
    /* The writers' lock file lies beside the final target, where the
     * file is replaced. */
    EXPECT_EQ(FolderEntries(Path("real")), (std::set<std::string>{"target.ini", ".target.ini.lock"}))
        << "no temporary file left";

    /* A link to a file not there yet: the file appears at the target. */
    ASSERT_EQ(symlink("real/fresh.ini", Path("new.ini").c_str()), 0);
    hini = PrfOpenProfile(0, Path("new.ini").c_str());
    PrfCloseProfile(hini);
    EXPECT_TRUE(S_ISLNK(Mode(Path("new.ini"))));
    EXPECT_EQ(ReadBytes(Path("real/fresh.ini")), kEmptyHeader);
}

/* A link planted in a shared sticky folder (/tmp) by another user points
 * into the victim's files: the store follows it no more than the kernel
 * would.  Needs root to plant a link owned by someone else. */
TEST_F(ProfileTest, LinksOfOtherUsersInSharedStickyFoldersAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
    ASSERT_EQ(mkdir(Path("shared").c_str(), 0700), 0);
    // A separate chmod is needed because mkdir's mode is cut by the umask. 01777 gives a folder
    // that everyone may write to and that has the sticky bit, the kind in which the kernel limits
    // the following of links.
    ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir(Path("private").c_str(), 0700), 0);
    const ByteVec victim = CompactProfile({{"OTHER", {{"K", {'v'}}}}});
    WriteBytes(Path("private/kept.ini"), victim);
    struct Case {
        const char* what;
        const char* link;
        const char* target;
        uid_t owner;
        bool fFollowed;
    } cases[] = {
        {"another user's link to an existing file", "shared/a.ini", "private/kept.ini", 65534, false},
        {"another user's link to a file not there yet", "shared/b.ini", "private/created.ini", 65534, false},
        {"the user's own link", "shared/c.ini", "private/own.ini", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string link = Path(c.link), target = Path(c.target);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself; chown would follow it to the target, or
        // fail where there is none.
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        bool fExisted = std::filesystem::exists(target);
        ByteVec before = ReadBytes(target);

        testing::internal::CaptureStderr();
        HINI hini = PrfOpenProfile(0, link.c_str());
        ByteVec v;
        // The user's own link is followed but had no target before the open, so there is no value
        // to find there either. The value of the existing file must stay out of reach through the
        // other user's link.
        EXPECT_EQ(Query(hini, "OTHER", "K", &v), c.fFollowed && fExisted);
        EXPECT_EQ(platform::QueryProfileState(hini, nullptr) == platform::ProfileState::RefusedLink, !c.fFollowed);
        BOOL fWritten = Write(hini, "XMELS", "XMELS", Pattern(808, 3));
        PrfCloseProfile(hini);
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(fWritten == TRUE, c.fFollowed);
        EXPECT_TRUE(S_ISLNK(Mode(link)));
        if (c.fFollowed) {
            EXPECT_EQ(ReadBytes(target), CompactProfile(SettingsOnly(Pattern(808, 3))));
        } else {
            EXPECT_EQ(std::filesystem::exists(target), fExisted) << "the link's target was created";
            EXPECT_EQ(ReadBytes(target), before) << "the link's target was changed";
            EXPECT_FALSE(std::filesystem::exists(target + ".damaged"));
            EXPECT_EQ(Lines(err).size(), 1u) << err;
        }
    }
}

// Unlike a missing file in an existing folder, which the open creates, missing folders wait for
// the first write. The handle must still be valid meanwhile and act as an empty profile.
TEST_F(ProfileTest, MissingFoldersAreCreatedPrivateAtTheFirstWrite) {
    std::string path = Path("config/xmel/XMEL.INI");
    HINI hini = PrfOpenProfile(0, path.c_str());
    ASSERT_NE(hini, NULLHANDLE);
    EXPECT_FALSE(std::filesystem::exists(Path("config"))) << "opening creates nothing yet";
    ByteVec v;
    EXPECT_FALSE(Query(hini, "XMELS", "XMELS", &v));

    ByteVec value = Pattern(808, 3);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Write(hini, "XMELS", "XMELS", value));
    PrfCloseProfile(hini);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Mode(Path("config")) & 07777, 0700u);
    EXPECT_EQ(Mode(Path("config/xmel")) & 07777, 0700u);
    EXPECT_EQ(ReadBytes(path), CompactProfile(SettingsOnly(value)));
}

TEST_F(ProfileTest, SavesThatCannotHappenLeaveTheOldFileAndSaySoOnce) {
    const ByteVec old = CompactProfile({{"XMELS", {{"XMELS", Pattern(808, 4)}}}});
    // folderMode 0 marks the case where a plain file stands in the folder's place. In the
    // write-protected case the folder would allow a replacement, so the save has to respect the
    // mode of the file itself. fOldReadable says whether the handle must still give the old value
    // after the failed saves.
    struct Case {
        const char* what;
        std::string folder;
        std::string file;
        mode_t folderMode;
        mode_t fileMode;
        bool fOldReadable;
    } cases[] = {
        {"read-only folder", "ro", "XMEL.INI", 0500, 0644, true},
        {"write-protected file", "wp", "XMEL.INI", 0700, 0444, true},
        {"unreadable file", "nr", "XMEL.INI", 0700, 0000, false},
        {"folder in the way of a plain file", "plain", "sub/XMEL.INI", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = Path(c.folder);
        std::string path = folder + "/" + c.file;
        if (c.folderMode == 0) {
            WriteBytes(folder, {'x'});
        } else {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            WriteBytes(path, old);
            // The file is written first and locked afterwards, and the folder comes last, since
            // without privilege a locked folder would stop the steps before it.
            chmod(path.c_str(), c.fileMode);
            chmod(folder.c_str(), c.folderMode);
        }
        mode_t modeBefore = Mode(path);
        std::set<std::string> entriesBefore = c.folderMode == 0 ? std::set<std::string>{} : FolderEntries(folder);

        std::string err;
        int rc = RunUnprivileged(
            Path("stderr.txt"),
            [&] {
                HINI hini = PrfOpenProfile(0, path.c_str());
                ByteVec value = Pattern(808, 8);
                // The second write runs only if the first one failed, as it should. Both failures
                // together may leave a single line in the error file, which is checked below.
                if (Write(hini, "XMELS", "XMELS", value) || Write(hini, "XMELS", "XMELS", value)) return 1;
                ByteVec v;
                bool fHasOld = Query(hini, "XMELS", "XMELS", &v) && v == Pattern(808, 4);
                if (fHasOld != c.fOldReadable) return 2;
                // The child reports by exit code because a failed EXPECT in a forked process would
                // not reach the parent's test result.
                return PrfCloseProfile(hini) ? 0 : 3;
            },
            &err);
        EXPECT_EQ(rc, 0) << "1: a write claimed success, 2: the handle lost the old value";
        std::vector<std::string> lines = Lines(err);
        ASSERT_EQ(lines.size(), 1u) << err;
        EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
        if (c.folderMode != 0) {
            // The locks come off before the contents are read, so that this also works when the
            // tests do not run as root.
            chmod(folder.c_str(), 0700);
            chmod(path.c_str(), 0600);
            EXPECT_EQ(ReadBytes(path), old);
            EXPECT_EQ(modeBefore & 07777, c.fileMode);
            EXPECT_EQ(FolderEntries(folder), entriesBefore) << "nothing left behind";
        } else {
            EXPECT_EQ(ReadBytes(folder), ByteVec{'x'});
        }
    }
}

/* ---- Crash safety ------------------------------------------------------------------ */

TEST_F(ProfileTest, KillingASaveAtAnyMomentLeavesTheOldOrTheNewFile) {
    std::string path = Path("XMEL.INI");
    // Different lengths as well as different bytes, so a file that was half written or mixed from
    // both matches neither image.
    const ByteVec a = Pattern(808, 11);
    const ByteVec b = Pattern(3000, 12);
    const ByteVec imageA = CompactProfile(SettingsOnly(a));
    const ByteVec imageB = CompactProfile(SettingsOnly(b));
    WriteBytes(path, imageA);

    unsigned seed = std::random_device{}();
    // The seed is random in each run and appears in any failure message, so the sequence of delays
    // can be produced again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delayUs(0, 2000);

    int seenA = 0, seenB = 0, kills = 0;
    auto start = std::chrono::steady_clock::now();
    // The loop ends after 200 kills or 60 seconds, whichever comes first; a slow machine may do
    // fewer, down to the 50 demanded at the end.
    while (kills < 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            /* Saves a and b in turn, each child starting with a different
             * one; the parent hears of the first finished save, so that
             * the kill falls into the loop and not into the start-up. */
            close(fds[0]);
            // Starting at the number of kills alternates the first value saved: child 0 starts
            // with b, child 1 with a. The loop has no end of its own, so the child runs until it
            // is killed or its one report fails.
            for (unsigned n = unsigned(kills);; ++n) {
                HINI hini = PrfOpenProfile(0, path.c_str());
                Write(hini, "XMELS", "XMELS", n % 2 ? a : b);
                PrfCloseProfile(hini);
                if (n == unsigned(kills) && write(fds[1], "s", 1) != 1) _exit(1);
            }
        }
        // The parent gives up its copy of the write end, which leaves the child as the only holder
        // of it.
        close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        bool fSaved = poll(&pfd, 1, 10000) == 1;
        close(fds[0]);
        if (fSaved) usleep(useconds_t(delayUs(rng)));
        // The child is killed and reaped before the assertion, since a failure would otherwise
        // leave it saving in its endless loop. With the child gone nothing else writes the file,
        // so the read below sees a settled state.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // This also shows that a killed writer does not block the next one, as each child must
        // finish a save in the folder its predecessor left behind.
        ASSERT_TRUE(fSaved) << "a child took over 10 s for one save";
        ++kills;

        ByteVec now = ReadBytes(path);
        ASSERT_TRUE(now == imageA || now == imageB) << "kill " << kills << " left " << now.size() << " bytes";
        (now == imageA ? seenA : seenB)++;
        ASSERT_FALSE(std::filesystem::exists(path + ".damaged"));
    }
    /* Saves cut short leave their temporary file behind: how many kills
     * hit the middle of a save. */
    RecordProperty("kills", kills);
    RecordProperty("interrupted_saves", int(FolderEntries(dir_).size()) - 2); /* the profile, its lock file */
    EXPECT_GE(kills, 50) << "too few kills in the time allowed";
    // Both images must turn up, or the kills would not have covered both directions of the change.
    EXPECT_GT(seenA, 0);
    EXPECT_GT(seenB, 0);
}
