// The registry store: case-insensitive keys shown as first written, values
// of both kinds, trees deleted with what is below them, the file written
// whole and read back (escapes included), a store that does not parse never
// written over, a refused change writing nothing, and two processes that
// edit at once losing nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CQVRegistry.h"
#include "QVTestFiles.h"

namespace {

// Gives each test its own store path. The "sub" folder is not made here, so the first edit has to
// cope with a path whose parent this fixture did not create.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qvTestTempDir("registry.");
        ASSERT_FALSE(dir.empty());
        path = dir + "/sub/registry";
    }
    // The fault hook is set outside any store object, so it is cleared even after a failed
    // assertion; left in place it could refuse changes in the next test.
    void TearDown() override { qvRegSetFault(nullptr); }
    std::string dir, path;
};

TEST_F(Registry, KeysCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    // Works on the tree in memory alone; no file is involved.
    CQVRegTree t;
    ASSERT_TRUE(t.SetString("HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32", "", "/lib/x.so"));
    ASSERT_TRUE(t.SetString("hkey_classes_root\\clsid\\{a}\\inprocserver32", "ThreadingModel",
                            "Apartment"));
    ASSERT_TRUE(t.SetDword("HKEY_CLASSES_ROOT\\CLSID\\{A}", "Flags", 0x20191));
    EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\clsid")); // parents are made
    // Fatal, because the next lines dereference what Get() returns for this key.
    ASSERT_NE(t.Get("HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32", "threadingmodel"), nullptr);
    EXPECT_EQ(t.Get("HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32", "")->text, "/lib/x.so");
    EXPECT_EQ(t.Get("HKEY_CLASSES_ROOT\\CLSID\\{a}", "flags")->number, 0x20191u);
    // The second SetString() wrote {a}, yet the one subkey is still listed as {A}.
    EXPECT_EQ(t.SubKeys("hkey_classes_root\\CLSID"), std::vector<std::string>{"{A}"});
    EXPECT_NE(t.Dump().find("[HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32]\n@=sz:/lib/x.so\n"
                            "ThreadingModel=sz:Apartment\n"),
              std::string::npos)
        << t.Dump();
    // A tree goes with everything below it, and only that.
    ASSERT_TRUE(t.SetString("HKEY_CLASSES_ROOT\\CLSID\\{AB}", "", "other"));
    // {AB} begins with the same characters as {A}, so a delete that compared bare prefixes,
    // without regard to where a key name ends, would take it too.
    ASSERT_TRUE(t.DeleteTree("HKEY_CLASSES_ROOT\\clsid\\{a}"));
    EXPECT_FALSE(t.HasKey("HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32"));
    EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\CLSID\\{AB}"));
    // The literal is two backslashes: a path with separators but no key name, which must be
    // refused.
    EXPECT_FALSE(t.CreateKey("\\\\"));
}

TEST_F(Registry, TheFileRoundTripsEscapesAndRefusesWhatDoesNotParse)
{
    CQVRegistry store(path);
    // Holds the characters the file format gives a meaning to (equals sign, brackets, backslash,
    // line break) plus a tab. The key and value names below carry some of them too, as names need
    // escaping as well as text.
    const std::string odd = "a=b [c] \\d\ttab\nline";
    ASSERT_EQ(store.Edit([&](CQVRegTree& t) {
        return t.SetString("HKEY_CURRENT_USER\\Odd [key]=", "name=x", odd) &&
            t.SetDword("HKEY_CURRENT_USER\\Odd [key]=", "n", 0xFFFFFFFF);
    }),
              S_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the store.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CQVRegTree back;
    ASSERT_TRUE(store.Read(back));
    ASSERT_NE(back.Get("HKEY_CURRENT_USER\\Odd [key]=", "name=x"), nullptr);
    EXPECT_EQ(back.Get("HKEY_CURRENT_USER\\Odd [key]=", "name=x")->text, odd);
    // Written as "n" and read as "N", so case is also ignored after a reload. The number is the
    // largest of 32 bits, which a signed conversion would spoil.
    EXPECT_EQ(back.Get("HKEY_CURRENT_USER\\Odd [key]=", "N")->number, 0xFFFFFFFFu);

    const std::string before = qvTestReadFile(path);
    // In order: a value before any key, an unknown type, a dword of only two digits, an unclosed
    // key line, a bare equals sign inside text, and a value line without one.
    for (const char* bad : {"x=sz:no key\n", "[k]\nv=int:5\n", "[k]\nv=dword:12\n", "[k\n",
                            "[k]\nv=sz:a=b\n", "[k]\nv\n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        CQVRegTree t;
        EXPECT_FALSE(store.Read(t)) << bad;
        // The change itself is an ordinary one, so the failure comes from the contents already in
        // the file.
        EXPECT_EQ(store.Edit([](CQVRegTree& t) { return t.CreateKey("HKEY_CURRENT_USER\\x"); }),
                  E_FAIL)
            << bad;
        EXPECT_EQ(qvTestReadFile(path), bad); // never written over
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
}

TEST_F(Registry, ARefusedChangeOrAFalseEditWritesNothing)
{
    CQVRegistry store(path);
    // Puts a real store on disk first, so that the comparison at the end has contents to protect.
    ASSERT_EQ(store.Edit([](CQVRegTree& t) { return t.CreateKey("HKEY_CLASSES_ROOT\\Kept"); }),
              S_OK);
    const std::string before = qvTestReadFile(path);
    // Returning true for a key makes the change to it fail.
    qvRegSetFault([](const std::string& key) {
        return key.find("Component Categories") != std::string::npos;
    });
    // The first change is accepted and the second refused, so the edit fails as a whole and "Fine"
    // must not reach the file either.
    EXPECT_EQ(store.Edit([](CQVRegTree& t) {
        return t.CreateKey("HKEY_CLASSES_ROOT\\Fine") &&
            t.SetString("HKEY_CLASSES_ROOT\\Component Categories\\{X}", "409", "refused");
    }),
              E_FAIL);
    // No key here matches the hook; the false returned by the callback is enough to drop the
    // change.
    EXPECT_EQ(store.Edit([](CQVRegTree& t) {
        t.CreateKey("HKEY_CLASSES_ROOT\\Fine");
        return false;
    }),
              E_FAIL);
    EXPECT_EQ(qvTestReadFile(path), before);
}

TEST_F(Registry, TwoProcessesEditingAtOnceLoseNothing)
{
    constexpr int kEdits = 40;
    // Forks before either store object exists, so each process opens the path for itself and
    // shares no store state with the other.
    const pid_t child = fork();
    if (child == 0) {
        CQVRegistry store(path);
        // Counted rather than checked with EXPECT, since a test failure recorded in the child
        // would never reach the parent; the exit status carries the result.
        int ok = 0;
        for (int i = 0; i < kEdits; ++i)
            ok += store.Edit([&](CQVRegTree& t) {
                return t.SetString("HKEY_CURRENT_USER\\child", std::to_string(i), "c");
            }) == S_OK;
        // Leaves at once, so the child does not go on to run the rest of the test program.
        _exit(ok == kEdits ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    CQVRegistry store(path);
    for (int i = 0; i < kEdits; ++i)
        EXPECT_EQ(store.Edit([&](CQVRegTree& t) {
            return t.SetString("HKEY_CURRENT_USER\\parent", std::to_string(i), "p");
        }),
                  S_OK);
    int status = 0;
    // The child must have finished before the store is read, or its last edits could be missing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CQVRegTree t;
    ASSERT_TRUE(store.Read(t));
    // All 80 values must be there. Were reading and writing not one step, the child could read the
    // store, the parent add value 5, and the child then write its older copy back, losing the
    // parent's 5.
    for (int i = 0; i < kEdits; ++i) {
        EXPECT_NE(t.Get("HKEY_CURRENT_USER\\child", std::to_string(i)), nullptr) << i;
        EXPECT_NE(t.Get("HKEY_CURRENT_USER\\parent", std::to_string(i)), nullptr) << i;
    }
}

} // namespace
