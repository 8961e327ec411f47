/*
 * Checks the INI document class through its text form: most tests read a text or set keys, then
 * compare the saved output or look values up by name. The expectations fix the rules of the
 * format: names match without regard to ASCII case, sections and keys are written in sorted order,
 * and lines end in CRLF. Lines that cannot be used are dropped on load and reported by number.
 * Further tests cover renaming and removal, files in a temporary directory, merging, the
 * wide-character instance and the trim helpers.
 */
#include "sources/ini/Ini.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string save(const Ini_File_t& doc) {
    std::ostringstream out;
    out << doc;
    return out.str();
}

Ini_File_t* parse(Ini_File_t& doc, const std::string& text) {
    std::istringstream in(text);
    in >> doc;
    return &doc;
}

// Makes a fresh directory for one test and removes it, with the files named through file(), when
// the test ends.
class TempDir {
public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp() replaces the six X in place, so it needs a writable string, and t then holds
        // the real path.
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/vo_ini_XXXXXX";
        path_ = ::mkdtemp(t.data()) ? t : "";
    }
    ~TempDir() {
        // The files go first, since rmdir() removes only an empty directory. A name that was never
        // created just makes unlink() fail, which is ignored.
        for (const auto& f : files_)
            ::unlink(f.c_str());
        ::rmdir(path_.c_str());
    }
    // Only builds and records the path; the test creates the file, or leaves it missing on
    // purpose.
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

} // namespace

TEST(IniDocument, RoundTripSortsMergesAndDropsComments) {
    // Each odd line tests one rule. "key_before" has no section yet, "=z" has no name, and
    // "[ContentTypes] ; x" does not end in its bracket, so none of them survives. "[B]" reopens
    // "[b]", and its "X=2" replaces the value of "x".
    const std::string input = "; leading comment\r\n"
                              "key_before=ignored\n"
                              "[b]\r\n"
                              "x = 1\r\n"
                              "  [ A  sec ]  \t\n"
                              "port = 8080\n"
                              "=z\n"
                              "host_name=a=b\r\n"
                              "\n"
                              "[B]\n"
                              "X=2\r\n"
                              "Y=\n"
                              "[ContentTypes] ; x\n"
                              "[c]\n"
                              "; k=v\n"
                              "noequals\n"
                              "[unclosed\n"
                              "v=tail ;\t\r\n"
                              "last=no newline";
    Ini_File_t doc;
    parse(doc, input);
    // The first spelling of a name stays, hence "[b]" and "x" with the value 2. Blanks around a
    // key name go but those of the value remain: "port = 8080" becomes "port= 8080". A semicolon
    // inside a value is part of it, as in "v=tail ;".
    EXPECT_EQ(save(doc), "[A  sec]\r\n"
                         "host_name=a=b\r\n"
                         "port= 8080\r\n"
                         "[b]\r\n"
                         "x=2\r\n"
                         "Y=\r\n"
                         "[c]\r\n"
                         "last=no newline\r\n"
                         "v=tail ;\t\r\n");
    // Reading the rewritten text gives the same document.
    Ini_File_t again;
    parse(again, save(doc));
    EXPECT_EQ(save(again), save(doc));

    EXPECT_EQ(doc.getKeyValue("a  SEC", "PORT"), " 8080");
    EXPECT_EQ(doc.getKeyValue("b", "y"), "");
    // A missing key and a missing section read as an empty string, the same as the key "Y" that is
    // present but empty.
    EXPECT_EQ(doc.getKeyValue("b", "missing"), "");
    EXPECT_EQ(doc.getKeyValue("missing", "x"), "");
    EXPECT_EQ(doc.getSection("ContentTypes"), nullptr);
    // The lookup trims the name and ignores case, while the section keeps its stored name "b".
    ASSERT_NE(doc.getSection(" B "), nullptr);
    EXPECT_EQ(doc.getSection("B")->getSectionName(), "b");
    EXPECT_EQ(doc.getSection("b")->getKey("X")->getKeyName(), "x");
}

TEST(IniDocument, LineEndsAndSectionLines) {
    Ini_File_t lf, crlf;
    // The last line has no line end here, and its key must still be read.
    parse(lf, "[ContentTypes]\nhtml=text/html\n[Main]\nport=1");
    parse(crlf, "[ContentTypes]\r\nhtml=text/html\r\n[Main]\r\nport=1\r\n");
    EXPECT_EQ(save(lf), save(crlf));

    Ini_File_t doc;
    parse(doc, "[ContentTypes] ; x\n[a=b\nk=v\n[ \tContentTypes\t ]\nk=v\n");
    // "[a=b" is a key line without a section; the blanks inside the brackets go.
    ASSERT_EQ(doc.getSections().size(), 1u);
    EXPECT_EQ(doc.getKeyValue("ContentTypes", "k"), "v");
}

// The lines a load passes over without using them, for the owner to warn of:
// neither blank, a section, a key nor a comment.
TEST(IniDocument, LinesPassedOverAreCountedByNumber) {
    struct Case {
        const char* text;
        // Expected line numbers, counted from 1 with blank and comment lines included.
        std::vector<size_t> ignored;
    };
    const Case cases[] = {
        {"[s]\r\nk=v\r\n; comment\r\n\r\n   \r\n[t]\r\n", {}},
        {"[s]\nport 8080\nk=v\n", {2}},  // no '='
        {"[s]\n=v\n  =w\nk=\n", {2, 3}}, // nothing before '='
        {"k=v\n[s]\nk=v\n", {1}},        // a key before the first section
        {"[s\nk=v\n", {1, 2}},           // an unclosed section line
        {"[s]\r\n# not a comment here\r\nk=v", {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ini_File_t doc;
        parse(doc, c.text);
        EXPECT_EQ(doc.ignoredLines(), c.ignored);
    }
    // A new load starts a new list.
    Ini_File_t doc;
    // The second load has no bad line, so a leftover 1 from "junk" would show here.
    parse(doc, "junk\n");
    parse(doc, "[s]\n");
    EXPECT_TRUE(doc.ignoredLines().empty());
}

TEST(IniDocument, OrderIsAsciiCaseFoldedBytes) {
    Ini_File_t doc;
    doc.setKeyValue("b", "k", "1");
    // Without folding, "A" (0x41) would sort before "_" (0x5F); folded to "a" (0x61) it comes
    // after it.
    doc.setKeyValue("A", "k", "1");
    doc.setKeyValue("c", "k", "1");
    doc.setKeyValue("_", "k", "1"); // '_' (0x5F) comes before the letters folded to lower case
    doc.setKeyValue("\xC3\x89t\xC3\xA9", "k", "1"); // bytes above 0x7F come last, unfolded
    std::string names;
    for (const auto& s : doc.getSections())
        names += s->getSectionName() + ",";
    EXPECT_EQ(names, "_,A,b,c,\xC3\x89t\xC3\xA9,");
    EXPECT_EQ(Ini_Name_Less_t::compare("ABC", "abc"), 0);
    // When one name is the beginning of the other, the shorter comes first.
    EXPECT_LT(Ini_Name_Less_t::compare("ab", "abc"), 0);
    EXPECT_LT(Ini_Name_Less_t::compare("[", "a"), 0); // '[' is 0x5B, 'a' 0x61
    // The two differ only in a byte above 0x7F (0x89 and 0xA9), so upper and lower case of
    // accented letters are different names.
    EXPECT_NE(Ini_Name_Less_t::compare("\xC3\x89", "\xC3\xA9"), 0);
}

TEST(IniDocument, RenameAndRemove) {
    Ini_File_t doc;
    doc.setKeyValue("A", "one", "1");
    doc.setKeyValue("B", "two", "2");
    // The new name is looked up without regard to case, so "a" finds section "A" itself and the
    // rename is refused.
    EXPECT_FALSE(doc.renameSection("A", "a")); // the same name in another case exists
    EXPECT_FALSE(doc.renameSection("A", "b"));
    EXPECT_FALSE(doc.renameSection("missing", "x"));
    EXPECT_TRUE(doc.renameSection("A", "Z"));
    // The renamed section moves to its new sorted place, with its keys kept.
    EXPECT_EQ(save(doc), "[B]\r\ntwo=2\r\n[Z]\r\none=1\r\n");

    doc.setKeyValue("Z", "another", "3");
    EXPECT_FALSE(doc.renameKey("Z", "one", "ANOTHER"));
    // "alpha" sorts before "another", so the key has to move as well as change its name.
    EXPECT_TRUE(doc.renameKey("Z", "one", "alpha"));
    EXPECT_FALSE(doc.renameKey("Z", "missing", "x"));
    EXPECT_FALSE(doc.renameKey("missing", "one", "x"));
    EXPECT_EQ(save(doc), "[B]\r\ntwo=2\r\n[Z]\r\nalpha=1\r\nanother=3\r\n");

    Ini_Section_t* z = doc.getSection("z");
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(z->removeKeyByName("ALPHA"));
    // The second removal finds nothing, which shows that the first one matched "alpha" despite the
    // case.
    EXPECT_FALSE(z->removeKeyByName("alpha"));
    EXPECT_TRUE(z->removeKey(z->getKey("another")));
    EXPECT_TRUE(z->getKeys().empty());
    // z came from this document; once it is removed, the lookup by name must fail too, and z is
    // not used again.
    EXPECT_TRUE(doc.removeSection(z));
    EXPECT_FALSE(doc.removeSectionByName("Z"));
    EXPECT_TRUE(doc.removeSectionByName("b"));
    EXPECT_TRUE(doc.getSections().empty());
}

TEST(IniDocument, FilesLoadSaveAndMerge) {
    TempDir dir;
    const std::string path = dir.file("vantrel_orvask_service.ini");
    {
        std::ofstream out(path, std::ios::binary);
        // Mixed line ends on purpose: the saved file must have CRLF throughout.
        out << "[vantrel_orvask_service]\nport=8080\r\n[nitgen]\ntype=2\n";
    }
    Ini_File_t doc;
    ASSERT_TRUE(doc.loadFromFile(path));
    EXPECT_EQ(doc.getKeyValue("nitgen", "type"), "2");

    // A missing file leaves the loaded document untouched.
    EXPECT_FALSE(doc.loadFromFile(dir.file("missing.ini")));
    EXPECT_EQ(doc.getKeyValue("vantrel_orvask_service", "port"), "8080");

    // Loading without merge replaces; with merge adds and overwrites.
    std::istringstream more("[nitgen]\nport=9000\n[extra]\nk=v\n");
    // iniMerge makes the same stream operator add to the document: "type" stays 2 while "port" and
    // the section "extra" are new.
    more >> iniMerge(doc);
    EXPECT_EQ(doc.getKeyValue("nitgen", "type"), "2");
    EXPECT_EQ(doc.getKeyValue("nitgen", "port"), "9000");
    EXPECT_EQ(doc.getKeyValue("extra", "k"), "v");

    ASSERT_TRUE(doc.saveToFile(path));
    // Binary mode, so the CRLF pairs are compared byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "[extra]\r\nk=v\r\n[nitgen]\r\nport=9000\r\ntype=2\r\n"
                       "[vantrel_orvask_service]\r\nport=8080\r\n");
    ASSERT_TRUE(doc.loadFromFile(path));
    EXPECT_EQ(save(doc), written);

    // The parent directory does not exist, so the file cannot be opened and the save reports
    // false.
    EXPECT_FALSE(doc.saveToFile(dir.file("no_such_dir/x.ini")));
}

TEST(IniDocument, WideInstance) {
    Ini_File_w doc;
    // The line splits at its first '=': "k = v=w" gives the key "k" and the value " v=w". Section
    // "a" is written before "B" because the order ignores case here too.
    std::wistringstream in(L"[B]\r\nk = v=w\n[a]\nx=1\n");
    in >> doc;
    std::wostringstream out;
    out << doc;
    EXPECT_EQ(out.str(), L"[a]\r\nx=1\r\n[B]\r\nk= v=w\r\n");
    EXPECT_EQ(toWideText("abc"), L"abc");
    EXPECT_EQ(toNarrowText(L"abc"), "abc");
}

TEST(IniDocument, TrimHelpers) {
    std::string s = " \t x \t ";
    Ini_File_t::trim(s, " \t");
    EXPECT_EQ(s, "x");
    // A text made up only of trimmed characters must end up empty.
    s = " \t ";
    Ini_File_t::trim(s, " \t");
    EXPECT_EQ(s, "");
    // The second argument is a set of characters, not a suffix, so "\r\n\r" goes in any order and
    // number.
    s = "ab\r\n\r";
    Ini_File_t::trimRight(s, "\n\r");
    EXPECT_EQ(s, "ab");
}
