// The fingerprint agent's parameters and semaphore, in process: what the agent
// reads from the service program's configuration file (and what it refuses),
// and the names, counts and failures of its semaphore.
#include "sources/common/KRVParms.h"
#include "sources/common/KRVSemaphore.h"

#include "platform/eventlog.h"
#include "platform/named_object.h"
#include "zvn/trace_log.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the agent's parameter loading and its semaphore by calling both in process and comparing
// results, status text and event log. The parameter cases write an ini file into a fresh current
// folder, run load() on it, then look at the filled object, the status message and the logged
// lines. The semaphore cases create, release and wait on named objects and match the reported
// failures. Both groups share process-wide state, namely the event log and the service name, so
// cases that count reports either delete the log first or search for text of their own.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// Tests match the end of a message, so whatever is put in front of the reported text does not
// matter. The size check must come first: the sizes are unsigned, and the subtraction would wrap
// around for a string shorter than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The reports that reached the event log, as their lines.
std::vector<std::string> eventLines() {
    // An event without strings still yields an empty line, so the result has one line per event
    // and strings[0] is not read from an empty list.
    std::vector<std::string> lines;
    for (const auto& e : platform::read_event_log())
        lines.push_back(e.strings.empty() ? std::string() : e.strings[0]);
    return lines;
}

// Reads the log anew on each call, so the count covers everything logged since the file was last
// removed. A test that expects an exact number has to remove the log first or search for a text
// that no earlier case has logged.
size_t countEvents(const std::string& tail) {
    size_t n = 0;
    for (const auto& l : eventLines())
        if (endsWith(l, tail))
            ++n;
    return n;
}

// Each case reads its own file in a folder of its own, made current (the agent
// reads the file by its plain name from its own directory).
class KRVParmsTest : public ::testing::Test {
protected:
    // The old log goes first so that counts start from zero, and the current folder is saved
    // before it changes so that TearDown can return to it. mkdtemp writes the final name into its
    // argument, which is why tmpl is a writable array and not a string literal. The trace flags
    // are global and would otherwise carry over from an earlier case.
    void SetUp() override {
        platform::set_event_syslog(false);
        setServiceName("vantrel_orvask_nitgen");
        std::remove(platform::event_log_path().c_str());
        old_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/vo_parms_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
        // The document root that most cases name.
        std::filesystem::create_directory(dir_ + "/www");
        zvn_trace_flag.store(0);
        zvn_trace_data_flag.store(0);
    }
    // Leaves the folder before deleting it. Otherwise the process would stand in a removed
    // directory, and current_path() in the next SetUp would fail.
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        zvn_trace_flag.store(0);
        zvn_trace_data_flag.store(0);
    }
    // Opening the stream truncates the file, so a loop can call this once per case and only the
    // latest keys remain. Binary mode keeps the line ends exactly as written here.
    void write(const std::string& mainKeys, const std::string& nitgenKeys) {
        std::ofstream out(dir_ + "/vantrel_orvask_service.ini", std::ios::binary);
        out << "[vantrel_orvask_service]\r\n" << mainKeys << "\r\n[nitgen]\r\n" << nitgenKeys;
    }

    Exec_Status_s st{};
    std::filesystem::path old_;
    std::string dir_;
};

// The root is trimmed and gets a closing slash only where it lacks one, and the preview folder
// hangs below it: "  www  " becomes "www/" and then "www/temp/", while "C:/www/" stays as it is.
TEST_F(KRVParmsTest, ReadsTheAgentSectionAndTheServiceRoot) {
    struct Case {
        std::string root;
        std::string expected;
        std::string reported; // as read, trimmed
    } cases[] = {
        {"C:/www", "C:/www/", "C:/www"},
        {"C:/www/", "C:/www/", "C:/www/"},
        {"  www  ", "www/", "www"},
        {dir_ + "/srv/vo/root", dir_ + "/srv/vo/root/", dir_ + "/srv/vo/root"},
    };
    // On this platform "C:/www" is a plain relative path, so it is created inside the test's
    // folder and removed with it. The roots must exist beforehand, because load() makes only the
    // temp folder and not its parents.
    std::filesystem::create_directories("C:/www");
    std::filesystem::create_directories(dir_ + "/srv/vo/root");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        // Both sections carry a host_name with different values, so finding "agent-host" below
        // proves that the agent's own section was read and not the service's "svc".
        write("root_path=" + c.root + "\r\nhost_name=svc\r\n",
              "type=2\r\nport= 8123 \r\nhost_name= agent-host\r\nprogram=x\r\n");
        KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
        ASSERT_TRUE(parms.load()) << st.message;
        EXPECT_EQ(parms.port, 8123);
        EXPECT_EQ(parms.hostName, "agent-host");
        EXPECT_EQ(parms.rootPath, c.expected);
        EXPECT_EQ(parms.tempDirectory, c.expected + "temp/");
        // The folder of the previews, made owner-only.
        struct stat st;
        ASSERT_EQ(::stat(parms.tempDirectory.c_str(), &st), 0);
        // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700 with
        // nothing added.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The agent serves the service program alone: no page's request.
        EXPECT_TRUE(parms.httpParms.refuseOrigin);
        // One HTTP entry over the parameters; the site "/" at the root, no default page.
        ASSERT_EQ(parms.protocols.parms().size(), 1u);
        EXPECT_EQ(parms.protocols.parms()[0]->kind, PROTOCOL_HTTP);
        // The entry holds the address of the member itself, not of a copy. The KRVParms object
        // therefore has to outlive whatever uses its protocol list.
        EXPECT_EQ(parms.protocols.parms()[0]->data, &parms.httpParms);
        EXPECT_EQ(parms.httpParms.hostName.get(), "agent-host");
        bool withoutSlash = false;
        HTTP_Site* site = parms.httpParms.sites.find("/index.html", withoutSlash);
        ASSERT_NE(site, nullptr);
        EXPECT_EQ(site->rootPath, c.expected);
        EXPECT_EQ(site->defaultPage, "");
        EXPECT_TRUE(site->dynamicRequests.empty());
        // The log line shows the root after trimming but before the slash is added. The log is
        // removed right after, so that the next case can again expect exactly one such line.
        EXPECT_EQ(countEvents("], host_name: agent-host, root_path: " + c.reported), 1u);
        std::remove(platform::event_log_path().c_str());
    }
}

// Port text is read up to the first character that is not a digit: "12abc" gives 12 and "abc"
// gives 0, and neither fails the load. For logOn a non-zero number counts as on, blanks around it
// included, so " 2 " sets both trace flags while an empty value leaves them off.
TEST_F(KRVParmsTest, PortsAndTraceFlags) {
    struct Case {
        const char* portLine;
        int port;
        const char* logOnLine;
        bool traced;
    } cases[] = {
        {"", 0, "", false},                           // a missing port reads as 0
        {"port=12abc\r\n", 12, "logOn=0\r\n", false}, // its leading digits
        {"port=abc\r\n", 0, "logOn=\r\n", false},
        {"port=9000\r\n", 9000, "logOn=1\r\n", true},
        {"port=9001\r\n", 9001, "logOn= 2 \r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portLine) + c.logOnLine);
        // Without this reset the 9001 case would pass on the flags that the 9000 case had set,
        // even if load() did nothing to them.
        zvn_trace_flag.store(0);
        zvn_trace_data_flag.store(0);
        write(std::string("root_path=www\r\n") + c.logOnLine,
              std::string("host_name=h\r\n") + c.portLine);
        KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
        ASSERT_TRUE(parms.load()) << st.message;
        EXPECT_EQ(parms.port, c.port);
        EXPECT_EQ(zvn_trace_flag.load() != 0, c.traced);
        EXPECT_EQ(zvn_trace_data_flag.load() != 0, c.traced);
    }
}

// A true result does not mean that nothing was reported. A missing host_name is logged and loading
// continues to the root path, whereas a missing root_path stops it.
TEST_F(KRVParmsTest, AMissingHostNameIsReportedAndTheLoadGoesOn) {
    write("root_path=www/\r\n", "port=9000\r\n");
    KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
    EXPECT_TRUE(parms.load());
    EXPECT_EQ(countEvents("comCode: 1, retCode: -1, message: The value 'host_name' from section "
                          "'nitgen' is missing"),
              1u);
    EXPECT_EQ(parms.rootPath, "www/");
}

TEST_F(KRVParmsTest, WithoutARootPathTheAgentRefusesToStart) {
    // An empty root would serve the whole file system as "/".
    for (const char* mainKeys : {"", "root_path=\r\n", "root_path=   \r\n"}) {
        // A missing key, an empty value and a value of blanks must end the same way, with one
        // logged report per load.
        SCOPED_TRACE(mainKeys);
        std::remove(platform::event_log_path().c_str());
        write(std::string("host_name=h\r\n") + mainKeys, "port=9000\r\nhost_name=a\r\n");
        KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
        EXPECT_FALSE(parms.load());
        EXPECT_TRUE(endsWith(st.message, "comCode: 1, retCode: -1, message: The value 'root_path' "
                                         "from section 'vantrel_orvask_service' is missing"))
            << st.message;
        EXPECT_EQ(countEvents("The value 'root_path' from section 'vantrel_orvask_service' is "
                              "missing"),
                  1u);
        // A refused load leaves no protocol entry and no site behind, so there is nothing half set
        // up to serve. The last check guards the slash rule: adding the slash to an empty root
        // would give "/".
        EXPECT_TRUE(parms.protocols.parms().empty());
        EXPECT_TRUE(parms.httpParms.sites.empty());
        EXPECT_NE(parms.rootPath, "/");
    }
}

// Reached at localhost, an agent of type 1 or 2 listens on the loopback
// address alone; only a type-3 agent, reached by its address, on every one.
TEST_F(KRVParmsTest, TheSectionsTypeDecidesWhereTheAgentListens) {
    // A section without a type is treated like types 1 and 2, so leaving the key out gives the
    // narrower choice.
    const struct {
        const char* typeLine;
        bool loopbackOnly;
    } cases[] = {
        {"type=1\r\n", true},
        {"type=2\r\n", true},
        {"", true},
        {"type=3\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeLine);
        write("root_path=www\r\n", std::string("host_name=h\r\nport=9000\r\n") + c.typeLine);
        KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
        ASSERT_TRUE(parms.load()) << st.message;
        EXPECT_EQ(parms.loopbackOnly, c.loopbackOnly);
    }
}

// The previews go to a folder that only the agent's user can list; one that
// another user owns or others can write, or one that cannot be made, keeps the
// agent from starting.
TEST_F(KRVParmsTest, APreviewFolderThatIsNotTheUsersOwnFailsTheLoad) {
    // Made in advance so that load() meets a folder that already exists and has to judge its owner
    // and mode. The third case names a root that does not exist, so this folder plays no part
    // there and making "nowhere/temp" fails for want of its parent.
    const std::string temp = dir_ + "/www/temp";
    ASSERT_TRUE(std::filesystem::create_directory(temp));
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* root;
        std::string reason;
    } cases[] = {
        {"another user's", 65534, 0700, "www", "it belongs to user 65534, not to user 0"},
        {"writable by others", 0, 0777, "www", "its group or other users can write into it"},
        {"no document root", 0, 0700, "nowhere", "it cannot be made: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a folder to another user needs root, and the expected text names user 0, so this
        // test has to run as root. Owner and mode are set anew per case: without the change back
        // to user 0, the second case would still be refused for its owner and would not reach the
        // check of the write bits.
        ASSERT_EQ(::chown(temp.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(temp.c_str(), c.mode), 0);
        write(std::string("root_path=") + c.root + "\r\n", "host_name=h\r\nport=9000\r\n");
        KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
        EXPECT_FALSE(parms.load());
        EXPECT_TRUE(endsWith(st.message, "comCode: 2, retCode: -1, message: error, the folder '" +
                                             std::string(c.root) + "/temp/' is refused, " +
                                             c.reason))
            << st.message;
        EXPECT_TRUE(parms.protocols.parms().empty());
    }
}

// SetUp writes no ini file, so the plain name finds nothing in the fresh folder.
TEST_F(KRVParmsTest, AMissingFileFailsTheLoad) {
    KRVParms parms("vantrel_orvask_service.ini", "nitgen", &st);
    EXPECT_FALSE(parms.load());
    EXPECT_TRUE(endsWith(st.message, "comCode: 1, retCode: -1, message: error on load file: "
                                     "vantrel_orvask_service.ini"))
        << st.message;
    EXPECT_TRUE(parms.protocols.parms().empty());
}

// ------------------------------------------------------------------ semaphore

class KRVSemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_event_syslog(false);
        setServiceName("vantrel_orvask_nitgen");
    }
    // The counter is shared by the tests of this process, so two calls with the same base give
    // different names, such as "shared_4" and "shared_5". A name still in use would make create()
    // fail with the "already exists" report.
    std::string unique(const std::string& base) {
        static int n = 0;
        return base + "_" + std::to_string(++n);
    }
    Exec_Status_s st{};
};

TEST_F(KRVSemaphoreTest, NamesAndTheirLimits) {
    // The limit applies to the name without its prefix: 242 characters are accepted and, with the
    // "x" added below, 243 are refused.
    const std::string longest(242, 'n');
    struct Case {
        std::string name;
        bool global;
        bool ok;
        std::string fullName; // on success
        std::string tail;     // the report on failure
    } cases[] = {
        {"", false, true, "", ""},
        {"a", false, true, "KRV_SEM_a", ""},
        {"stop", true, true, "Global\\KRV_SEM_stop", ""},
        {longest, true, true, "Global\\KRV_SEM_" + longest, ""},
        {"", true, false, "",
         "comCode: 2, retCode: 99900, message: error, the global semaphores must have name"},
        {longest + "x", false, false, "",
         "comCode: 2, retCode: 99901, message: error, the semaphore name must have at leas 1 "
         "character and no more than 243"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        KRVSemaphore s;
        // Names that should fail go in unchanged, since their exact length or emptiness is what is
        // tested. For the longest name the cut removes the whole added suffix again, which keeps
        // it at 242 characters; "a" becomes something like "a_7".
        const std::string name = c.name.empty() || !c.ok ? c.name : unique(c.name).substr(0, 242);
        EXPECT_EQ(s.create(&st, name.c_str(), 0, c.global), c.ok) << st.message;
        EXPECT_EQ(s.isOpen(), c.ok);
        if (c.ok)
            EXPECT_EQ(std::string(s.getName()),
                      c.name.empty() ? "" : (c.global ? "Global\\KRV_SEM_" : "KRV_SEM_") + name);
        else
            EXPECT_TRUE(endsWith(st.message, c.tail)) << st.message;
    }
}

// Releases made while nobody waits are not lost. The count goes from 0 to 2, two waits take it
// back to 0 and the third times out. A timeout of 0 keeps a failure from hanging the test.
TEST_F(KRVSemaphoreTest, CountsReleasesThatComeBeforeTheWait) {
    KRVSemaphore stop(0);
    ASSERT_TRUE(stop.isOpen());
    EXPECT_EQ(stop.ownStatus().comCode, 0);
    EXPECT_TRUE(stop.unlock(&st));
    EXPECT_TRUE(stop.unlock(&st));
    uint32_t error = 0;
    EXPECT_EQ(stop.nativeHandle()->wait(0, &error), platform::ObjectWait::Acquired);
    EXPECT_EQ(stop.nativeHandle()->wait(0, &error), platform::ObjectWait::Acquired);
    EXPECT_EQ(stop.nativeHandle()->wait(0, &error), platform::ObjectWait::TimedOut);
}

TEST_F(KRVSemaphoreTest, Failures) {
    // A second create on one object.
    KRVSemaphore s;
    ASSERT_TRUE(s.create(&st, unique("twice").c_str(), 0, false));
    // Copied before the second create(), because the report must name the semaphore that is
    // already open and not "other".
    const std::string first = s.getName();
    EXPECT_FALSE(s.create(&st, "other", 0, false));
    EXPECT_TRUE(endsWith(st.message, "comCode: 2, retCode: 99910, message: error the semaphore  " +
                                         first + " is already opened"))
        << st.message;

    // A name that exists: reported, and the handle to it is kept.
    const std::string shared = unique("shared");
    KRVSemaphore a, b;
    ASSERT_TRUE(a.create(&st, shared.c_str(), 0, true));
    // False here does not mean closed: b ends up holding a handle to a's semaphore. A caller that
    // needs a new object must go by the result, since isOpen() is true either way. The unlock
    // through b followed by the wait through a shows the shared object at work.
    EXPECT_FALSE(b.create(&st, shared.c_str(), 5, true));
    EXPECT_TRUE(endsWith(st.message, "comCode: 2, retCode: 183, message: The semaphore Global\\"
                                     "KRV_SEM_" +
                                         shared + " already exists"))
        << st.message;
    ASSERT_TRUE(b.isOpen());
    EXPECT_TRUE(b.unlock(&st));
    uint32_t error = 0;
    EXPECT_EQ(a.nativeHandle()->wait(0, &error), platform::ObjectWait::Acquired);

    // Without a handle, and past the maximum.
    KRVSemaphore closed;
    EXPECT_FALSE(closed.unlock(&st));
    EXPECT_TRUE(
        endsWith(st.message, "comCode: 2, retCode: 99950, message: the semaphore is closed"))
        << st.message;
    KRVSemaphore full;
    // A null name is accepted and gives an unnamed semaphore. It starts at its maximum, so the
    // very first release is one too many.
    ASSERT_TRUE(full.create(&st, nullptr, KRVSemaphore::kMaximumCount, false));
    EXPECT_FALSE(full.unlock(&st));
    EXPECT_TRUE(
        endsWith(st.message, "comCode: 2, retCode: 298, message: error unlocking semaphore "))
        << st.message;
}

// The destructor closes the handle and reports a close that fails (into the
// semaphore's own record, which the event log sees); a close that works says
// nothing.
TEST_F(KRVSemaphoreTest, AFailedCloseIsReportedByTheDestructor) {
    // One name serves three semaphores in turn, so the inner blocks matter: they run each
    // destructor before the next create(), which would otherwise find the name taken. This fixture
    // does not clear the event log, and the counts rely on the unique name in the text.
    const std::string name = unique("closing");
    const std::string text = "error closing semaphore KRV_SEM_" + name;
    {
        KRVSemaphore quiet;
        ASSERT_TRUE(quiet.create(&st, name.c_str(), 0, false));
    }
    EXPECT_EQ(countEvents(text), 0u);
    {
        KRVSemaphore failing;
        ASSERT_TRUE(failing.create(&st, name.c_str(), 0, false));
        // Armed as the last step of the block, so the next close is the one made by the destructor
        // of this semaphore.
        platform::test::fail_next_close(platform::kErrInvalidHandle);
    }
    EXPECT_EQ(countEvents("comCode: 2, retCode: 6, message: " + text), 1u);
    // The object went all the same: the name can be made anew.
    KRVSemaphore again;
    EXPECT_TRUE(again.create(&st, name.c_str(), 0, false)) << st.message;
}

} // namespace
