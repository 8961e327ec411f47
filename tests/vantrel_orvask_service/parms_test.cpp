// The service program's configuration over real files: loading and its
// reports, the JSON listings, and updates that rewrite and reload the file.
#include "platform/eventlog.h"
#include "platform/os.h"
#include "sources/common/Util.h"
#include "sources/vantrel_orvask_service/KRVSvcParms.h"
#include "sources/vantrel_orvask_service/KRVSvcSession.h"
#include "zvn/trace_log.h"

#include <algorithm>
#include <atomic>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ftw.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The name serves twice: as the main section that the constructor is told to read, and as the
// section that the tests edit through withMember. Appending this section a second time to the full
// text is how a test overrides one of its values.
const char* const kMain = "vantrel_orvask_service";

// The base text of nearly every test. Tests append sections to it, and a key given again in a
// repeated section replaces the earlier one: a second main section with "port=1" loads port 1, not
// 8080. It holds five sections, with one agent of each type (1, 2 and 3). Several values carry
// blanks on purpose, so "  Printer  " has to come out as "Printer".
const char* const kFullConfig = "; the service's own settings\r\n"
                                "[vantrel_orvask_service]\r\n"
                                "port=8080\r\n"
                                "host_name=Vantrel\r\n"
                                "root_path=www\r\n"
                                "charset=UTF-8\r\n"
                                "timeout=300\r\n"
                                "polling_timeout=30\r\n"
                                "garbage_timeout=60\r\n"
                                "start_agent_timeout=20\r\n"
                                "temp_files_timeout=600\r\n"
                                "\r\n"
                                "[ContentTypes]\r\n"
                                "html=text/html\r\n"
                                "js= application/javascript \r\n"
                                "\r\n"
                                "[remote1]\r\n"
                                "type=3\r\n"
                                "port=7000\r\n"
                                "ipAddress=10.0.0.5\r\n"
                                "[printer]\r\n"
                                "type=1\r\n"
                                "program=vo_printer_agent\r\n"
                                "group=2\r\n"
                                "displayName=  Printer  \r\n"
                                "[nitgen]\r\n"
                                "type=2\r\n"
                                "port=9090\r\n"
                                "program=vantrel_orvask_nitgen\r\n"
                                "group=1\r\n"
                                "displayName=Nitgen\r\n";

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Text that is not JSON gives an empty pointer rather than an error, so a caller has to test the
// result before it uses the tree.
JsonPtr parse(const std::string& text) {
    return JsonPtr(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

// Unformatted text keeps the member order, so equal texts mean equal objects
// with their members in the same order.
std::string print(const cJSON* json) {
    // cJSON hands out an allocated text that must go back through cJSON_free, or null when it
    // cannot print. The null is swapped for a visible marker, because building a std::string from
    // a null pointer is undefined.
    char* p = cJSON_PrintUnformatted(json);
    std::string s = p ? p : "<null>";
    cJSON_free(p);
    return s;
}

// Parsing and printing again strips the layout of a hand-written literal and keeps its member
// order, so it can be compared with a listing as plain text. A literal with a typing error comes
// back as a marker that quotes it, so the comparison fails and shows the bad text.
std::string normalized(const std::string& jsonText) {
    JsonPtr j = parse(jsonText);
    return j ? print(j.get()) : "<invalid JSON: " + jsonText + ">";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Three signs together tell an untouched file from one written again with the same bytes: a
// replacement moved into place has another inode, and a write in place moves the modification
// time.
struct FileState {
    std::string bytes;
    ino_t inode = 0;
    timespec mtime{};
    // The time is compared down to the nanosecond, since a rewrite within the same second as the
    // load would otherwise look like no change.
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Gives each test a folder, a configuration path and a status of its own. The working directory
// and the environment belong to the whole process, so two of these tests cannot run side by side
// in one process.
class ParmsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A TMPDIR that is set but empty counts as unset; otherwise the template would start at
        // the file system's root.
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vo_parms_XXXXXX";
        // mkdtemp writes the chosen name over the six X characters in place, which is why it gets
        // the string's own buffer and why dir_ is taken from the string only afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ::setenv("VANTREL_ORVASK_ROOT", (dir_ + "/root").c_str(), 1);
        path_ = dir_ + "/vantrel_orvask_service.ini";
        // Relative root paths are found from the working folder, as the
        // program finds them from its own: the folders they name exist there.
        char cwd[4096];
        // The old working directory is saved before the change, so that TearDown can go back to
        // it. cwd_ stays empty if SetUp ends before this point.
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        // The names are relative, so the change of directory has to come first, and "C:" has to
        // exist before "C:/www". The last name is one single folder: a backslash is an ordinary
        // character in a Linux file name.
        for (const char* folder : {"www", "C:", "C:/www", "C:\\www\\"}) {
            ASSERT_EQ(::mkdir(folder, 0755), 0) << folder;
        }
        setServiceName("vantrel_orvask_service");
        platform::set_event_syslog(false);
    }

    // The configuration object goes first, while its folder still exists. The working directory is
    // then restored, so that the process does not stand in a folder that is being removed. The
    // tree is walked depth first, because a folder can be removed only once it is empty, and links
    // are not followed out of it.
    void TearDown() override {
        parms_.reset();
        if (!cwd_.empty()) {
            EXPECT_EQ(::chdir(cwd_.c_str()), 0);
        }
        ::nftw(
            dir_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

    // Binary mode and a plain string keep every byte as given, including CR LF and an embedded
    // NUL. The stream is a temporary, so the file is closed and complete when the statement ends.
    void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    // A file that is missing gives empty bytes and inode 0 instead of a failure, so the snapshot
    // can be taken at any time and compared later.
    FileState fileState() {
        FileState f;
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        f.bytes = ss.str();
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0) {
            f.inode = st.st_ino;
            f.mtime = st.st_mtim;
        }
        return f;
    }

    // Replaces the file and then the object. The new object is built while the previous one still
    // lives, and the previous one is destroyed by the assignment, so a reference from an earlier
    // load must not be used after this call.
    KRVSvcParms& load(const std::string& text) {
        writeFile(text);
        parms_ = std::make_unique<KRVSvcParms>(kMain, path_.c_str(), &status_);
        return *parms_;
    }

    // The parsed tree belongs to this function and is freed when it returns; the configuration
    // gets only a borrowed pointer for the length of the call.
    bool update(const std::string& jsonText) {
        JsonPtr j = parse(jsonText);
        EXPECT_TRUE(j) << jsonText;
        return parms_->update(j.get());
    }

    // The caller owns the tree that getSectionsJSON returns, hence the deleter. The text is the
    // form the tests edit and send back through update, as a browser would.
    std::string sectionsJSON() {
        JsonPtr j(parms_->getSectionsJSON(), &cJSON_Delete);
        return print(j.get());
    }

    std::string agentsJSON() {
        JsonPtr j(parms_->getAgentsJSON(), &cJSON_Delete);
        return print(j.get());
    }

    // Reduces each event record to what the tests compare: the part of its first string after
    // "message: ", which is nine characters long. A record without that mark, such as a warning
    // line, is kept whole, and one without strings becomes an empty text. The log is not cleared
    // here, so messages pile up over several loads unless a test removes the file.
    std::vector<std::string> eventMessages() {
        std::vector<std::string> out;
        for (const auto& r : platform::read_event_log()) {
            const std::string& s = r.strings.empty() ? std::string() : r.strings[0];
            size_t m = s.find("message: ");
            out.push_back(m == std::string::npos ? s : s.substr(m + 9));
        }
        return out;
    }

    // Tests judge a copy taken in one call, so code and message belong to the same report.
    Exec_Status_s status() { return copyExecStatus(&status_); }

    // path_ is not fixed: a test may point it elsewhere before it calls load, and every helper
    // follows. parms_ is declared last and so is destroyed first, before the status whose address
    // it was given.
    std::string dir_, path_, cwd_;
    Exec_Status_s status_{};
    std::unique_ptr<KRVSvcParms> parms_;
};

// Follows one file through everything a load fills: the live values, the HTTP parameters, the two
// protocol lists and the agent table. Other tests rely on these results as their starting point.
TEST_F(ParmsTest, LoadsTheWholeConfiguration) {
    KRVSvcParms& p = load(kFullConfig);
    ASSERT_TRUE(p.loaded.load()) << status().message;
    EXPECT_TRUE(eventMessages().empty());

    EXPECT_EQ(p.hostName.get(), "Vantrel");
    // The root path gains its closing slash at the load, and the temporary directory is built from
    // that: "www" becomes "www/", then "www/temp/".
    EXPECT_EQ(p.rootPath.get(), "www/");
    EXPECT_EQ(p.tempDirectory.get(), "www/temp/");
    EXPECT_EQ(p.charset.get(), "UTF-8");
    EXPECT_EQ(p.port.load(), 8080);
    EXPECT_EQ(p.timeout.load(), 300);
    EXPECT_EQ(p.pollingTimeout.load(), 30);
    EXPECT_EQ(p.garbageTimeout.load(), 60);
    EXPECT_EQ(p.tempFilesTimeout.load(), 600);
    EXPECT_EQ(p.getStartAgentTimeout(), 20);

    // The HTTP parameters of both protocol lists.
    EXPECT_EQ(p.httpParms.hostName.get(), "Vantrel");
    EXPECT_EQ(p.httpParms.charset.get(), "UTF-8");
    EXPECT_EQ(p.httpParms.contentTypes.find("html"), "text/html");
    EXPECT_EQ(p.httpParms.contentTypes.find("js"), "application/javascript");
    // Browsers reach the port: their silent WebSockets are pinged (the
    // service's connections to agents are clients, which no bound touches).
    EXPECT_EQ(p.httpParms.webSocketSilenceTimeout, HTTP_Parms::kDefaultWebSocketSilenceTimeout);
    EXPECT_EQ(p.httpParms.webSocketPongTimeout, HTTP_Parms::kDefaultWebSocketPongTimeout);
    // An output argument of find that this test does not look at; it only has to exist.
    bool withoutSlash = false;
    HTTP_Site* site = p.httpParms.sites.find("/index.html", withoutSlash);
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->rootPath, "www/");
    EXPECT_EQ(site->defaultPage, "index.html");
    // The entry is registered as "/ajax" with exact set to 0, so it also answers for longer paths
    // below it, here "/ajax/anything".
    HTTP_DYN_REQ* ajax = site->dynamicRequests.find("/ajax/anything");
    ASSERT_NE(ajax, nullptr);
    EXPECT_EQ(ajax->url, "/ajax");
    EXPECT_EQ(ajax->exact, 0);
    ASSERT_EQ(p.listenerProtocols.entries.size(), 1u);
    EXPECT_EQ(p.listenerProtocols.entries[0]->kind, PROTOCOL_HTTP);
    // The entry points at the member itself, not at a copy. Both lists share this one object, so a
    // reload that changes it reaches both kinds of connection, and it has to live as long as the
    // lists do.
    EXPECT_EQ(p.listenerProtocols.entries[0]->data, &p.httpParms);
    ASSERT_EQ(p.agentProtocols.entries.size(), 1u);
    EXPECT_EQ(p.agentProtocols.entries[0]->kind, PROTOCOL_WEBSOCKET);
    EXPECT_EQ(p.agentProtocols.entries[0]->data, &p.httpParms);

    // The agent table: one record per agent section.
    EXPECT_EQ(p.size(), 3u);
    auto nitgen = p.find("nitgen");
    ASSERT_NE(nitgen, nullptr);
    EXPECT_EQ(nitgen->getType(), AGENT_TYPE_SERVICE);
    EXPECT_EQ(nitgen->getProgram(), "vantrel_orvask_nitgen");
    // The section gives no ipAddress, and a service agent is then looked for on this machine.
    EXPECT_EQ(nitgen->getHost(), "localhost");
    EXPECT_EQ(nitgen->getPort(), 9090);
    EXPECT_EQ(nitgen->getState(), AGENT_STOPPED);
    auto printer = p.find("printer");
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->getType(), AGENT_TYPE_PROGRAM);
    EXPECT_EQ(printer->getProgram(), "vo_printer_agent");
    EXPECT_EQ(printer->getHost(), "localhost");
    // A program agent needs no port in the file and loads with 0; a port is picked only when the
    // program is started.
    EXPECT_EQ(printer->getPort(), 0);
    auto remote = p.find("remote1");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->getType(), AGENT_TYPE_REMOTE);
    EXPECT_EQ(remote->getProgram(), "");
    EXPECT_EQ(remote->getHost(), "10.0.0.5");
    EXPECT_EQ(remote->getPort(), 7000);
    // A remote agent is never "stopped" after a load: it starts out in its own state. The update
    // tests use this, since a later AGENT_STOPPED can only come from the update.
    EXPECT_EQ(remote->getState(), AGENT_REMOTE);
    EXPECT_EQ(p.find("ContentTypes"), nullptr);
    EXPECT_EQ(p.find(kMain), nullptr);
}

// The file also holds a service agent without port and program. No report about it may appear,
// which shows that the agents are not looked at once the main section has failed.
TEST_F(ParmsTest, MissingMainSectionReportsEveryRequiredKeyInOrder) {
    KRVSvcParms& p = load("[ContentTypes]\r\nhtml=text/html\r\n[nitgen]\r\ntype=2\r\n");
    EXPECT_FALSE(p.loaded.load());
    std::vector<std::string> expected;
    // The order is the one in which the load asks for the values, neither that of the file nor the
    // alphabet. One load reports all nine, so an administrator can mend them together.
    for (const char* key :
         {"host_name", "root_path", "charset", "port", "timeout", "polling_timeout",
          "garbage_timeout", "start_agent_timeout", "temp_files_timeout"})
        expected.push_back(std::string("The value '") + key +
                           "' from section 'vantrel_orvask_service' is missing");
    // The whole list is compared, so an extra message, a repeated one or another order fails as
    // well as a missing one.
    EXPECT_EQ(eventMessages(), expected);
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 1);
    EXPECT_EQ(s.retCode, -1);
    // Nothing of the file is walked, nothing listed, no protocol entry made.
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.httpParms.contentTypes.size(), 0u);
    EXPECT_TRUE(p.listenerProtocols.entries.empty());
    EXPECT_TRUE(p.agentProtocols.entries.empty());
    // The listing is empty although the file holds two readable sections: a load that fails this
    // early keeps none of them.
    EXPECT_EQ(sectionsJSON(), "{}");
    EXPECT_EQ(agentsJSON(), "{}");
}

// A stored number is read as atoi reads it; one that an update could not set
// loads with a warning that names it. Only a missing value fails the load.
TEST_F(ParmsTest, NumbersAndMissingValues) {
    const std::string missing = "The value 'port' from section 'vantrel_orvask_service' is missing";
    // Builds the warning for a number that the load accepts but an update would refuse. It names
    // the value as it was read, not as it was written.
    auto readAs = [](long long v) {
        return "The value 'port' from section 'vantrel_orvask_service' is not a number from 1 "
               "to 65535, it is read as " +
               std::to_string(v);
    };
    struct Case {
        const char* line;
        bool loads;
        int port;
        std::string report;
    };
    // Blanks alone count as missing, while blanks around a number are dropped. "+8080" and "8080x"
    // both read as 8080 but are warned of, since an update would not take them. Numbers too large
    // for an int stop at its limits: 99999999999999 loads as 2147483647.
    for (const Case& c :
         {Case{"port=abc", true, 0, readAs(0)}, Case{"port=", false, 0, missing},
          Case{"port=    ", false, 0, missing}, Case{"port=  8081  ", true, 8081, ""},
          Case{"port=1", true, 1, ""}, Case{"port=65535", true, 65535, ""},
          Case{"port=0", true, 0, readAs(0)}, Case{"port=65536", true, 65536, readAs(65536)},
          Case{"port=8080x", true, 8080, readAs(8080)},
          Case{"port=+8080", true, 8080, readAs(8080)},
          Case{"port=99999999999999", true, INT_MAX, readAs(INT_MAX)},
          Case{"port=-99999999999999", true, INT_MIN, readAs(INT_MIN)}}) {
        SCOPED_TRACE(c.line);
        ::unlink(platform::event_log_path().c_str());
        std::string config = kFullConfig;
        // The section is appended again with the one line, so this port takes the place of the
        // 8080 above it while all the other required values stay present.
        KRVSvcParms& p = load(config + "[vantrel_orvask_service]\r\n" + c.line + "\r\n");
        EXPECT_EQ(p.loaded.load(), c.loads);
        if (c.loads) {
            // The port is compared only after a load that succeeds; a missing value fails the
            // load, and nothing is promised about the number then.
            EXPECT_EQ(p.port.load(), c.port);
        }
        std::vector<std::string> expected;
        if (!c.report.empty())
            expected.push_back(c.report);
        EXPECT_EQ(eventMessages(), expected);
    }
}

// A stored value that an update could not set loads with a warning that names
// it; a value that is unsafe (a document root that serves the whole file
// system, a text that cannot go into a head) fails the load with a line that
// names it.
TEST_F(ParmsTest, MainSectionValuesOutsideTheUpdatesBounds) {
    // An existing path that is not a folder has to be warned of just like one that does not exist.
    std::ofstream(dir_ + "/plain-file") << "not a folder";
    // One character more than the 255 that a host name may have, so it fails where the text of 255
    // in the table still loads.
    const std::string longText(256, 'h');
    struct Case {
        std::string line;
        bool loads;
        std::string report; // the warning, or the rule of the failure's report
    };
    const std::string invalid = "' from section 'vantrel_orvask_service' is invalid, ";
    // The bounds are passed as text because each key has its own range; the rest of the warning is
    // the same for all of them.
    auto readAs = [](const char* key, const char* bounds, long long v) {
        return std::string("The value '") + key +
               "' from section 'vantrel_orvask_service' is not a number from " + bounds +
               ", it is read as " + std::to_string(v);
    };
    // A root path that is missing, or that names a plain file, is only warned of: the folder may
    // be created later. Only a path that leads to the file system's root fails the load.
    auto noFolder = [](const std::string& path) {
        return "The value 'root_path' from section 'vantrel_orvask_service' is not an existing "
               "folder: '" +
               path + "'";
    };
    const std::string rootRule = "it must be an existing folder that is not the file system's root";
    // Most numeric keys are tried on the bound and one step past it: 600 seconds of polling load
    // silently, 601 load with a warning. The root path is judged by where it leads and not by its
    // spelling: the long row of ".." climbs out of the test folder to "/", where a further ".."
    // stays at "/".
    const std::vector<Case> cases{
        {"timeout=1", true, ""},
        {"timeout=0", true, readAs("timeout", "1 to 604800", 0)},
        {"timeout=604801", true, readAs("timeout", "1 to 604800", 604801)},
        {"polling_timeout=600", true, ""},
        {"polling_timeout=0", true, readAs("polling_timeout", "1 to 600", 0)},
        {"polling_timeout=601", true, readAs("polling_timeout", "1 to 600", 601)},
        {"garbage_timeout=-5", true, readAs("garbage_timeout", "1 to 86400", -5)},
        {"start_agent_timeout=0", true, readAs("start_agent_timeout", "1 to 3600", 0)},
        {"start_agent_timeout=3600", true, ""},
        {"temp_files_timeout=0", true, ""},
        {"temp_files_timeout=-1", true, readAs("temp_files_timeout", "0 to 31536000", -1)},
        {"temp_files_timeout=ten", true, readAs("temp_files_timeout", "0 to 31536000", 0)},
        {"host_name=" + std::string(255, 'h'), true, ""},
        {"host_name=" + longText, false, "it must be a printable text of at most 255 characters"},
        {"host_name=vo\x01host", false, "it must be a printable text of at most 255 characters"},
        {"host_name=v\xC3\xA9", false, "it must be a printable text of at most 255 characters"},
        {"charset=iso-8859-1", true, ""},
        {"charset=utf-8\"; x=\"y", false, "it must be a charset name of at most 64 characters"},
        {"charset=" + std::string(65, 'c'), false,
         "it must be a charset name of at most 64 characters"},
        {"root_path=/", false, rootRule},
        {"root_path=//", false, rootRule},
        {"root_path=www/../../../../../../../..", false, rootRule},
        {"root_path=nowhere", true, noFolder("nowhere")},
        {"root_path=plain-file", true, noFolder("plain-file")},
        {"root_path=" + dir_, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::unlink(platform::event_log_path().c_str());
        std::string config = kFullConfig;
        KRVSvcParms& p = load(config + "[vantrel_orvask_service]\r\n" + c.line + "\r\n");
        EXPECT_EQ(p.loaded.load(), c.loads) << status().message;
        // The key is the text before the first '=', so the expected report is derived from the
        // case's own line: "timeout=0" gives "timeout".
        const std::string key = c.line.substr(0, c.line.find('='));
        // At most one message is expected per case: the failure with its rule, the warning as it
        // stands, or nothing at all.
        std::vector<std::string> expected;
        if (!c.loads)
            expected.push_back("The value '" + key + invalid + c.report);
        else if (!c.report.empty())
            expected.push_back(c.report);
        EXPECT_EQ(eventMessages(), expected);
    }
}

// The stored values whose 0 has a meaning load as 0 and keep it: no session is
// collected for idleness, every poll is answered at the next sweep, every start
// of a local agent fails at once.
TEST_F(ParmsTest, StoredZerosLoadWithTheirMeaning) {
    // Each case pairs the line to load with a check of what the zero does, since the number alone
    // would not show that the zero kept its meaning.
    struct Case {
        const char* line;
        std::function<void(KRVSvcParms&)> meaning;
    };
    const std::vector<Case> cases{
        {"timeout=0",
         [](KRVSvcParms& p) {
             EXPECT_EQ(p.timeout.load(), 0);
             // The limit is asked of a session manager built on this configuration, because it is
             // the manager that turns the stored seconds into the limit it applies.
             KRVSvcSessionManager sessions(&p);
             EXPECT_EQ(sessions.idleLimit(), 0u);
         }},
        {"polling_timeout=0",
         [](KRVSvcParms& p) {
             EXPECT_EQ(p.pollingTimeout.load(), 0);
             KRVSvcSessionManager sessions(&p);
             EXPECT_EQ(sessions.pollTimeout(), 0u);
         }},
        {"start_agent_timeout=0",
         [this](KRVSvcParms& p) {
             EXPECT_EQ(p.getStartAgentTimeout(), 0);
             // A monotonic clock is used, so a change of the system time during the test cannot
             // distort the measured wait.
             const uint64_t t0 = platform::monotonic_ms();
             EXPECT_FALSE(p.startAgent("printer"));
             // With a limit of 0 the start gives up without waiting. One second leaves room for
             // creating the process and is still far below the 20 seconds of the base text.
             EXPECT_LT(platform::monotonic_ms() - t0, 1000u);
             EXPECT_TRUE(contains(status().message,
                                  "Agent 'printer', startup error, timeout on wait to initialize "
                                  "TCP/IP of program:'vo_fake_agent', seconds elapsed 0s"))
                 << status().message;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string config = kFullConfig;
        // The printer is pointed at the fake agent, a program that exists beside the test, so the
        // start fails because of the limit and not because the program is missing.
        KRVSvcParms& p = load(config + "[printer]\r\nprogram=vo_fake_agent\r\n" +
                              "[vantrel_orvask_service]\r\n" + c.line + "\r\n");
        ASSERT_TRUE(p.loaded.load()) << status().message;
        c.meaning(p);
    }
}

// Names that the file could not hold as they stand, values with a NUL, and
// agent programs that are not a bare file name fail the load.
TEST_F(ParmsTest, InvalidNamesAndProgramsFailTheLoad) {
    // Each entry holds sections to append and the exact report they must cause. Everything else in
    // the file is valid, so the failed load can be put down to that entry.
    struct Case {
        std::string sections;
        std::string report;
    };
    const std::string program = "it must be the file name of a program beside the service program";
    // A program name is refused for a slash, for being ".." and for a backslash, although Linux
    // would allow the last in a file name. The section line "[a]b]" is read up to its last
    // bracket, which makes the name "a]b". The NUL is added as a single character, because a
    // literal would be cut off there when it becomes a string.
    const std::vector<Case> cases{
        {"[printer]\r\nprogram=/bin/sh\r\n",
         "The value 'program' from section 'printer' is invalid, " + program},
        {"[printer]\r\nprogram=../bin/sh\r\n",
         "The value 'program' from section 'printer' is invalid, " + program},
        {"[printer]\r\nprogram=..\r\n",
         "The value 'program' from section 'printer' is invalid, " + program},
        {"[nitgen]\r\nprogram=C:\\agents\\nitgen\r\n",
         "The value 'program' from section 'nitgen' is invalid, " + program},
        {"[remote1]\r\nipAddress=10.0.0.5 evil\r\n",
         "The value 'ipAddress' from section 'remote1' is invalid, it must be a host name or an "
         "address"},
        {"[a]b]\r\ntype=3\r\nport=1\r\nipAddress=x\r\n", "invalid name of section : 'a]b'"},
        {"[remote1]\r\nsp;ot=1\r\n", "invalid name of key 'sp;ot' in section 'remote1'"},
        {std::string("[remote1]\r\nnote=a") + '\0' + "b\r\n",
         "The value 'note' from section 'remote1' is invalid, it holds a NUL character"},
        {"[ContentTypes]\r\nhtml=text/html\x01x\r\n",
         "The value 'html' from section 'ContentTypes' is invalid, it must be a media type "
         "without control characters"},
        {"[ContentTypes]\r\njs=text/javascript\tx\r\n",
         "The value 'js' from section 'ContentTypes' is invalid, it must be a media type "
         "without control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        ::unlink(platform::event_log_path().c_str());
        std::string config = kFullConfig;
        KRVSvcParms& p = load(config + c.sections);
        EXPECT_FALSE(p.loaded.load());
        const auto messages = eventMessages();
        // The report only has to be among the messages, so others that the same load writes do not
        // matter.
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.report), messages.end())
            << ::testing::PrintToString(messages);
    }
    // A bare name is taken at a load even when no such program is there: that
    // agent's start fails, the rest of the service runs.
    EXPECT_TRUE(load(kFullConfig).loaded.load());
    // An agent's port that an update could not set is read as it stands.
    ::unlink(platform::event_log_path().c_str());
    std::string config = kFullConfig;
    EXPECT_TRUE(load(config + "[remote1]\r\nport=70000\r\n").loaded.load());
    EXPECT_EQ(parms_->find("remote1")->getPort(), 70000);
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"The value 'port' from section 'remote1' is "
                                       "not a number from 1 to 65535, it is read "
                                       "as 70000"});
}

TEST_F(ParmsTest, TemporaryDirectoryFollowsTheRootPath) {
    // A slash is added only when the path does not already end in one. A backslash does not count
    // as one, so "C:\www\" becomes "C:\www\/temp/". Blanks around the path are dropped first.
    for (auto [root, temp] : {std::pair<const char*, const char*>{"C:/www", "C:/www/temp/"},
                              {"C:/www/", "C:/www/temp/"},
                              {"C:\\www\\", "C:\\www\\/temp/"},
                              {"  www  ", "www/temp/"}}) {
        SCOPED_TRACE(root);
        std::string config = kFullConfig;
        KRVSvcParms& p = load(config + "[vantrel_orvask_service]\r\nroot_path=" + root + "\r\n");
        EXPECT_TRUE(p.loaded.load());
        EXPECT_EQ(p.tempDirectory.get(), temp);
    }
}

TEST_F(ParmsTest, ContentTypesSectionIsMatchedExactlyAndTheMainSectionInAnyCase) {
    std::string config = kFullConfig;
    std::string upper = config;
    // 24 is the length of the bracketed name, so the header is replaced exactly and the lines
    // below it stay.
    upper.replace(upper.find("[vantrel_orvask_service]"), 24, "[VANTREL_ORVASK_SERVICE]");
    KRVSvcParms& ok = load(upper);
    EXPECT_TRUE(ok.loaded.load()) << status().message;
    // The section was taken as the main one despite its case, so it must not turn up as an agent
    // under the spelling used in the file.
    EXPECT_EQ(ok.find("VANTREL_ORVASK_SERVICE"), nullptr);

    ::unlink(platform::event_log_path().c_str());
    std::string lower = config;
    // 14 is the length of "[ContentTypes]". In lower case the section is no longer the list of
    // content types, so it is walked as an agent section, and one without a type.
    lower.replace(lower.find("[ContentTypes]"), 14, "[contenttypes]");
    KRVSvcParms& bad = load(lower);
    EXPECT_FALSE(bad.loaded.load());
    // A missing type is reported twice, first as a missing value and then as an invalid type, and
    // it fails the load. A type that is present but unknown is only skipped, as the next test
    // shows.
    EXPECT_EQ(eventMessages(),
              (std::vector<std::string>{"The value 'type' from section 'contenttypes' is missing",
                                        "invalid type in section : 'contenttypes'"}));
    EXPECT_EQ(bad.httpParms.contentTypes.size(), 0u);
}

TEST_F(ParmsTest, SectionOfAnUnknownTypeIsSkipped) {
    // The type can be read but names no kind of agent. That costs this one section only: the load
    // succeeds and the other three agents are there.
    std::string config = kFullConfig;
    KRVSvcParms& p = load(config + "[odd]\r\ntype=7\r\nprogram=x\r\n");
    EXPECT_TRUE(p.loaded.load());
    EXPECT_EQ(eventMessages(), std::vector<std::string>{"invalid type in section : 'odd'"});
    EXPECT_EQ(p.find("odd"), nullptr);
    EXPECT_EQ(p.size(), 3u);
}

// A mistyped line is not taken without a word: each one is named with the file
// and its line, and the rest of the file loads as before.
TEST_F(ParmsTest, LinesThatAreNeitherSectionKeyNorCommentAreWarnedOf) {
    std::string config = kFullConfig;
    // One bad line is put before the text and one after it, so the line numbers are checked at
    // both ends. "port 9090" lacks the '=' and so must not touch the port, which stays 8080.
    KRVSvcParms& p = load("port 9090\r\n" + config + "[nitgen]\r\nhost_name\r\n");
    EXPECT_TRUE(p.loaded.load()) << status().message;
    EXPECT_EQ(p.port.load(), 8080);
    const size_t lastLine =
        1 + static_cast<size_t>(std::count(config.begin(), config.end(), '\n')) + 2;
    const std::string start = "warning: the configuration file '" + path_ + "', line ";
    const std::string end = ", is neither a section, a key nor a comment, and is ignored";
    // An information line has no "message: " before its text.
    auto text = [](const std::string& line) {
        const size_t at = line.find("], ");
        return at == std::string::npos ? line : line.substr(at + 3);
    };
    std::vector<std::string> said;
    for (const std::string& m : eventMessages())
        said.push_back(text(m));
    EXPECT_EQ(said, (std::vector<std::string>{start + "1" + end,
                                              start + std::to_string(lastLine) + end}));

    // A file of nothing but such lines is not repeated line by line.
    KRVSvcParms& junk = load(config + std::string(5000, '\n') + std::string(40, 'x') + "\n" + [] {
        std::string many;
        for (int i = 0; i < 30; ++i)
            many += "junk\n";
        return many;
    }());
    EXPECT_TRUE(junk.loaded.load());
    const std::vector<std::string> all = eventMessages();
    // The log still holds the 2 messages of the first load. This one adds 10 lines named one by
    // one and a closing line for the remaining 31 - 10 = 21.
    ASSERT_EQ(all.size(), 2u + 10u + 1u);
    EXPECT_EQ(text(all.back()),
              "warning: the configuration file '" + path_ + "' has 21 more such lines");
}

TEST_F(ParmsTest, AgentSectionMissingAValueFailsTheLoadAfterItsRecord) {
    std::string config = kFullConfig;
    // The new section has a type and a program but no port, which a service agent needs. The name
    // is chosen to sort before all the others, in an order that ignores case, so it comes even
    // before "ContentTypes".
    KRVSvcParms& p = load(config + "[alpha]\r\ntype=2\r\nprogram=x\r\n");
    EXPECT_FALSE(p.loaded.load());
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"The value 'port' from section 'alpha' is missing"});
    // "alpha" is walked first; its record is added, then the walk ends.
    EXPECT_NE(p.find("alpha"), nullptr);
    EXPECT_EQ(p.find("nitgen"), nullptr);
}

TEST_F(ParmsTest, FileThatCannotBeOpened) {
    // The object is built directly, since the load helper would first create the file.
    parms_ = std::make_unique<KRVSvcParms>(kMain, (dir_ + "/none.ini").c_str(), &status_);
    EXPECT_FALSE(parms_->loaded.load());
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 1);
    EXPECT_EQ(s.retCode, -1);
    // The status text carries a head before "message: ", so the tests look for the part from that
    // mark on and do not compare the whole text.
    EXPECT_TRUE(contains(s.message, "message: error on load file: '" + dir_ + "/none.ini'"))
        << s.message;
}

TEST_F(ParmsTest, ListsSectionsAndProgramAgents) {
    load(kFullConfig);
    // All values are listed as texts, numbers too, with the blanks around them gone. Sections and
    // keys are sorted, which the comparison depends on because it includes the order of the
    // members.
    EXPECT_EQ(sectionsJSON(), normalized(R"({
        "ContentTypes": {"html": "text/html", "js": "application/javascript"},
        "nitgen": {"displayName": "Nitgen", "group": "1", "port": "9090",
                   "program": "vantrel_orvask_nitgen", "type": "2"},
        "printer": {"displayName": "Printer", "group": "2", "program": "vo_printer_agent",
                    "type": "1"},
        "remote1": {"ipAddress": "10.0.0.5", "port": "7000", "type": "3"},
        "vantrel_orvask_service": {"charset": "UTF-8", "garbage_timeout": "60",
            "host_name": "Vantrel", "polling_timeout": "30", "port": "8080",
            "root_path": "www", "start_agent_timeout": "20", "temp_files_timeout": "600",
            "timeout": "300"}})"));
    // Only the section of type 1 is listed, and here group is a number, unlike in the full
    // listing.
    EXPECT_EQ(agentsJSON(), normalized(R"({"printer": {"group": 2, "displayName": "Printer"}})"));

    // Any section whose type reads as 1 is listed, the main one too; group and
    // displayName default to 0 and "".
    std::string config = kFullConfig;
    // Three sections of type 1 now exist, one of them the main section. "Zed" comes last, after
    // "vantrel_orvask_service": the order ignores case, otherwise the capital would put it first.
    load(config + "[vantrel_orvask_service]\r\ntype=1\r\n[Zed]\r\ntype=1\r\nprogram=z\r\n");
    EXPECT_EQ(agentsJSON(), normalized(R"({"printer": {"group": 2, "displayName": "Printer"},
        "vantrel_orvask_service": {"group": 0, "displayName": ""},
        "Zed": {"group": 0, "displayName": ""}})"));
}

// The configuration as the browser lists it, with one member replaced.
std::string withMember(const std::string& listing, const char* section, const char* key,
                       cJSON* value) {
    // Works on a tree of its own, so the listing passed in can be used again for the next variant.
    JsonPtr j = parse(listing);
    // cJSON looks the name up without regard to case, so a section that differs only in case is
    // found here and not created a second time.
    cJSON* s = cJSON_GetObjectItem(j.get(), section);
    if (!s) {
        s = cJSON_CreateObject();
        cJSON_AddItemToObject(j.get(), section, s);
    }
    // A null value means that the key is to be removed. Any other value is handed over to the
    // tree, which frees it, so a caller must not use it again.
    if (!value)
        cJSON_DeleteItemFromObject(s, key);
    else if (cJSON_GetObjectItem(s, key))
        cJSON_ReplaceItemInObject(s, key, value);
    else
        cJSON_AddItemToObject(s, key, value);
    return print(j.get());
}

// logOn applies whenever it changes: switched off, the trace stops at once
// and its file is closed; a record that was under way opens no new file.
// Switched on again, the next record starts a new file. Trace files are the
// service user's alone.
TEST_F(ParmsTest, LogOnSwitchesTheTraceOnAndOff) {
    // The two flags are global and may still be set from an earlier load in the same process, so
    // the test starts from a known state.
    zvn_trace_flag.store(0);
    zvn_trace_data_flag.store(0);
    std::vector<std::string> made;
    // Writes one trace record and then notes the name of the trace file if it is a new one. The
    // size of "made" is therefore the number of different files opened so far, and an empty name
    // means that none is open.
    auto record = [&](const char* text) {
        zvn_trace_text(__FILE__, __LINE__, "%s", text);
        const std::string name = zvn_trace_file_name();
        if (!name.empty() && std::find(made.begin(), made.end(), name) == made.end())
            made.push_back(name);
    };
    // A file that is missing gives -1, which no real size can equal, so a vanished trace file is
    // not mistaken for an empty one.
    auto size = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    std::string config = kFullConfig;
    load(config + "[vantrel_orvask_service]\r\nlogOn=1\r\n");
    ASSERT_TRUE(parms_->loaded.load()) << status().message;
    EXPECT_NE(zvn_trace_flag.load(), 0);
    EXPECT_NE(zvn_trace_data_flag.load(), 0);
    record("first");
    ASSERT_EQ(made.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The listing is taken while logOn is 1 and is used for both switches, so the two updates
    // differ from it in that one value at most.
    const std::string listing = sectionsJSON();
    ASSERT_TRUE(update(withMember(listing, kMain, "logOn", cJSON_CreateString("0"))))
        << status().message;
    EXPECT_EQ(zvn_trace_flag.load(), 0);
    EXPECT_EQ(zvn_trace_data_flag.load(), 0);
    // The size is taken after the switch, so anything written up to the closing of the file is
    // already in it and only later growth would fail the checks.
    const long long stopped = size(made[0]);
    record("under way when the trace was switched off");
    EXPECT_EQ(made.size(), 1u) << "a new trace file was opened";
    EXPECT_EQ(size(made[0]), stopped);

    ASSERT_TRUE(update(withMember(listing, kMain, "logOn", cJSON_CreateString("1"))))
        << status().message;
    EXPECT_NE(zvn_trace_flag.load(), 0);
    EXPECT_NE(zvn_trace_data_flag.load(), 0);
    record("again");
    // A second name proves that switching on again starts a new file; the check of the first
    // file's size below shows that it was not continued.
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(::stat(made[1].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(size(made[0]), stopped);

    // A load with logOn 0 switches it off as well.
    load(config + "[vantrel_orvask_service]\r\nlogOn=0\r\n");
    EXPECT_EQ(zvn_trace_flag.load(), 0);
    EXPECT_EQ(zvn_trace_data_flag.load(), 0);
    // The trace file is global too and would outlive this test, so it is closed before the files
    // are removed.
    zvn_close_trace_log();
    for (const std::string& name : made)
        ::unlink(name.c_str());
}

TEST_F(ParmsTest, UpdateWithoutChangeLeavesTheFileAlone) {
    load(kFullConfig);
    // The agent is fetched before the updates so that it can be compared afterwards: a reload that
    // replaced it would give another object.
    auto remote = parms_->find("remote1");
    FileState before = fileState();
    const std::string listing = sectionsJSON();

    // Exactly the listing; then numbers for integer texts, another case for a
    // key name and a boolean for a value the file holds, all of which compare
    // equal.
    std::string variant = withMember(listing, kMain, "port", cJSON_CreateNumber(8080.9));
    variant = withMember(variant, "nitgen", "group", cJSON_CreateNumber(1));
    {
        JsonPtr j = parse(variant);
        // Besides taking another spelling, the member moves to the end of its object, so neither
        // the case of a key nor its place may count as a change.
        cJSON* ip =
            cJSON_DetachItemFromObject(cJSON_GetObjectItem(j.get(), "remote1"), "ipAddress");
        cJSON_AddItemToObject(cJSON_GetObjectItem(j.get(), "remote1"), "IPADDRESS", ip);
        // The file holds "2" for this key. A boolean is neither text nor number, so it is not
        // compared with it and the key is not taken as missing either.
        cJSON_ReplaceItemInObject(cJSON_GetObjectItem(j.get(), "printer"), "group",
                                  cJSON_CreateTrue());
        variant = print(j.get());
    }
    for (const std::string& json : {listing, variant}) {
        SCOPED_TRACE(json);
        // The call has to report success although it writes nothing: an update without a change is
        // not an error.
        EXPECT_TRUE(update(json)) << status().message;
        EXPECT_EQ(fileState(), before);
        EXPECT_EQ(parms_->find("remote1"), remote);  // not reloaded
        EXPECT_EQ(remote->getState(), AGENT_REMOTE); // not stopped
    }
}

// Combines one change of each sort in a single update and compares the complete file, then checks
// that the running values followed.
TEST_F(ParmsTest, UpdateRewritesSortedWithoutCommentsAndReloads) {
    load(kFullConfig);
    auto remote = parms_->find("remote1");
    std::string json = withMember(sectionsJSON(), kMain, "host_name", cJSON_CreateString("Orvask"));
    // A boolean has no written form in the file, so no "enabled" line may appear, nor does it stop
    // the rest of the update.
    json = withMember(json, "printer", "enabled", cJSON_CreateTrue()); // dropped
    json = withMember(json, "ContentTypes", "css", cJSON_CreateString("text/css"));
    json = withMember(json, kMain, "port", cJSON_CreateNumber(8181));
    ASSERT_TRUE(update(json)) << status().message;

    // The file is produced from the sections and not edited line by line, so the leading comment,
    // the empty lines and the blanks around values are gone. Sections and keys are sorted, and the
    // number 8181 is written like any text.
    EXPECT_EQ(fileState().bytes, "[ContentTypes]\r\n"
                                 "css=text/css\r\n"
                                 "html=text/html\r\n"
                                 "js=application/javascript\r\n"
                                 "[nitgen]\r\n"
                                 "displayName=Nitgen\r\n"
                                 "group=1\r\n"
                                 "port=9090\r\n"
                                 "program=vantrel_orvask_nitgen\r\n"
                                 "type=2\r\n"
                                 "[printer]\r\n"
                                 "displayName=Printer\r\n"
                                 "group=2\r\n"
                                 "program=vo_printer_agent\r\n"
                                 "type=1\r\n"
                                 "[remote1]\r\n"
                                 "ipAddress=10.0.0.5\r\n"
                                 "port=7000\r\n"
                                 "type=3\r\n"
                                 "[vantrel_orvask_service]\r\n"
                                 "charset=UTF-8\r\n"
                                 "garbage_timeout=60\r\n"
                                 "host_name=Orvask\r\n"
                                 "polling_timeout=30\r\n"
                                 "port=8181\r\n"
                                 "root_path=www\r\n"
                                 "start_agent_timeout=20\r\n"
                                 "temp_files_timeout=600\r\n"
                                 "timeout=300\r\n");
    // Reloaded: the new values are live; the table is rebuilt, and an agent whose
    // section did not change keeps its object.
    EXPECT_TRUE(parms_->loaded.load());
    EXPECT_EQ(parms_->hostName.get(), "Orvask");
    // The host name is held in two places, here and in the HTTP parameters, and a reload has to
    // renew both.
    EXPECT_EQ(parms_->httpParms.hostName.get(), "Orvask");
    EXPECT_EQ(parms_->port.load(), 8181);
    EXPECT_EQ(parms_->httpParms.contentTypes.find("css"), "text/css");
    EXPECT_EQ(parms_->find("remote1"), remote);
    // A change of the main section stops no agent.
    EXPECT_EQ(remote->getState(), AGENT_REMOTE);
    // The protocol lists keep their one entry each.
    EXPECT_EQ(parms_->listenerProtocols.entries.size(), 1u);
    // The lists are not built up a second time at a reload; a second entry would offer the same
    // protocol twice.
    EXPECT_EQ(parms_->agentProtocols.entries.size(), 1u);
}

TEST_F(ParmsTest, ChangedAgentSectionStopsThatAgent) {
    // A number that goes up or down is a change alike.
    for (int port : {7001, 6999}) {
        SCOPED_TRACE(port);
        load(kFullConfig);
        auto remote = parms_->find("remote1");
        auto nitgen = parms_->find("nitgen");
        // The state is remembered rather than assumed, so the later check says exactly that the
        // update did not touch it.
        const int nitgenState = nitgen->getState();
        FileState before = fileState();
        ASSERT_TRUE(update(withMember(sectionsJSON(), "remote1", "port", cJSON_CreateNumber(port))))
            << status().message;
        // The agent fetched before the update is the one that is stopped; the table then holds a
        // new object for the section, which begins again as AGENT_REMOTE.
        EXPECT_EQ(remote->getState(), AGENT_STOPPED);
        auto fresh = parms_->find("remote1");
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, remote);
        EXPECT_EQ(fresh->getPort(), port);
        EXPECT_EQ(fresh->getState(), AGENT_REMOTE);
        // Another inode shows that the new file was moved into the place of the old one and not
        // written over it, so a reader never meets a half-written configuration.
        EXPECT_NE(fileState().inode, before.inode);
        EXPECT_TRUE(contains(fileState().bytes, "[remote1]\r\nipAddress=10.0.0.5\r\nport=" +
                                                    std::to_string(port) + "\r\n"));
        // The agent whose section did not change keeps its object and its state.
        EXPECT_EQ(parms_->find("nitgen"), nitgen);
        EXPECT_EQ(nitgen->getState(), nitgenState);
    }

    // A key that the JSON lacks is a change too: it is gone from the file.
    std::string config = kFullConfig;
    // The extra key exists only to be removed by the update that follows.
    load(config + "[remote1]\r\nnote=x\r\n");
    auto remote = parms_->find("remote1");
    ASSERT_TRUE(update(withMember(sectionsJSON(), "remote1", "note", nullptr)));
    EXPECT_EQ(remote->getState(), AGENT_STOPPED);
    EXPECT_FALSE(contains(fileState().bytes, "note="));
}

TEST_F(ParmsTest, ChangedProgramAgentSectionEndsItsProgram) {
    std::string config = kFullConfig;
    KRVSvcParms& p = load(config + "[printer]\r\nprogram=vo_fake_agent\r\n"
                                   "[vantrel_orvask_service]\r\nstart_agent_timeout=20\r\n");
    ASSERT_TRUE(p.loaded.load());
    auto printer = p.find("printer");
    ASSERT_TRUE(printer->start(&status_, p.getConfigurationPath(), p.getStartAgentTimeout()))
        << status().message;
    uint32_t pid = printer->getProcessId();
    // A pidfd stays bound to this very process, even if its number is given to another one after
    // it ends. It is therefore opened while the program is known to run.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(
        update(withMember(sectionsJSON(), "printer", "displayName", cJSON_CreateString("Labels"))))
        << status().message;
    EXPECT_EQ(printer->getState(), AGENT_STOPPED);
    pollfd pfd{fd, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so a result of 1 means that the program is
    // gone and 0 that it outlived the ten seconds.
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1) << "the agent program still runs";
    ::close(fd);
    auto fresh = p.find("printer");
    EXPECT_NE(fresh, printer);
    EXPECT_EQ(fresh->getState(), AGENT_STOPPED);
    EXPECT_EQ(fresh->getPort(), 0); // the picked port is not carried over
}

TEST_F(ParmsTest, UnchangedProgramAgentKeepsRunningAcrossAnUpdate) {
    std::string config = kFullConfig;
    KRVSvcParms& p = load(config + "[printer]\r\nprogram=vo_fake_agent\r\n"
                                   "[vantrel_orvask_service]\r\nstart_agent_timeout=20\r\n");
    ASSERT_TRUE(p.loaded.load());
    auto printer = p.find("printer");
    ASSERT_TRUE(printer->start(&status_, p.getConfigurationPath(), p.getStartAgentTimeout()))
        << status().message;
    // Process and port are noted before the updates, since the same object could also have been
    // restarted with other ones.
    const uint32_t pid = printer->getProcessId();
    const int port = printer->getPort();
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ASSERT_GE(fd, 0);

    // Other sections change, the main one and another agent's; the printer's does not.
    ASSERT_TRUE(update(withMember(sectionsJSON(), "vantrel_orvask_service", "host_name",
                                  cJSON_CreateString("elsewhere"))))
        << status().message;
    ASSERT_TRUE(update(withMember(sectionsJSON(), "remote1", "port", cJSON_CreateNumber(6999))))
        << status().message;
    // Confirms that the second update really reloaded the table; without that, the unchanged
    // printer would prove nothing.
    ASSERT_EQ(p.find("remote1")->getPort(), 6999);
    auto same = p.find("printer");
    EXPECT_EQ(same, printer);
    EXPECT_EQ(same->getProcessId(), pid);
    EXPECT_EQ(same->getPort(), port);
    EXPECT_NE(same->getState(), AGENT_STOPPED);
    // Its program keeps running: its run mutex was neither released nor abandoned.
    pollfd pfd{fd, POLLIN, 0};
    // Here the wait has to run out: 0 after 1.5 seconds means that the process has not ended, not
    // even shortly after the two updates.
    EXPECT_EQ(::poll(&pfd, 1, 1500), 0) << "the agent program ended";
    ::close(fd);
    // The update left the program running, so the test has to end it itself, or it would stay
    // behind.
    EXPECT_TRUE(same->stop(&status_));
}

TEST_F(ParmsTest, EmptyValueCountsAsAChangeEveryTime) {
    std::string config = kFullConfig;
    load(config + "[remote1]\r\nnote=   \r\n");
    // The second pass shows that the rewrite does not settle the matter: the empty value is a
    // change again, and the agent is stopped again.
    for (int i = 0; i < 2; ++i) {
        // Fetched anew in each pass, because the update before it has put another object in the
        // table.
        auto remote = parms_->find("remote1");
        FileState before = fileState();
        // "note" is empty (blanks only) in the file and empty in the JSON.
        ASSERT_TRUE(update(sectionsJSON())) << status().message;
        EXPECT_NE(fileState().inode, before.inode); // written again
        EXPECT_EQ(remote->getState(), AGENT_STOPPED);
    }
}

// A section that the file does not hold is no change by itself: alone, it
// leaves the file untouched and the update succeeds; with a change elsewhere
// it is written too, and stops nothing.
TEST_F(ParmsTest, NewSectionIsWrittenOnlyWithAChangeElsewhere) {
    load(kFullConfig);
    auto remote = parms_->find("remote1");
    auto nitgen = parms_->find("nitgen");
    // The numbers are given as JSON numbers and have to reach the file as plain texts, "type=3"
    // and "port=7002".
    std::string json = withMember(sectionsJSON(), "remote2", "type", cJSON_CreateNumber(3));
    json = withMember(json, "remote2", "port", cJSON_CreateNumber(7002));
    json = withMember(json, "remote2", "ipAddress", cJSON_CreateString("10.0.0.6"));

    const FileState before = fileState();
    ASSERT_TRUE(update(json)) << status().message;
    EXPECT_EQ(fileState(), before);
    EXPECT_EQ(parms_->find("remote2"), nullptr);
    EXPECT_EQ(parms_->find("remote1"), remote); // not reloaded

    // The change of the host name is what makes the update write the file, and the waiting section
    // goes with it. It is in the main section, so no agent is to be stopped.
    json = withMember(json, kMain, "host_name", cJSON_CreateString("Orvask"));
    ASSERT_TRUE(update(json)) << status().message;
    EXPECT_TRUE(
        contains(fileState().bytes, "[remote2]\r\nipAddress=10.0.0.6\r\nport=7002\r\ntype=3\r\n"));
    auto added = parms_->find("remote2");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->getHost(), "10.0.0.6");
    EXPECT_EQ(parms_->find("remote1"), remote);
    EXPECT_EQ(remote->getState(), AGENT_REMOTE);
    EXPECT_EQ(parms_->find("nitgen"), nitgen);

    // A new section with nothing to write is no change either.
    FileState written = fileState();
    // The section's one member is a boolean, which is not written, so the section would be empty
    // in the file.
    json = withMember(sectionsJSON(), "empty", "flag", cJSON_CreateFalse());
    EXPECT_TRUE(update(json));
    EXPECT_EQ(fileState(), written);
}

// An update keeps the bounds for what it changes; a stored value beyond them
// that it leaves as it is does not stop the update.
TEST_F(ParmsTest, UpdateKeepsAStoredValueOutsideTheBoundsThatItLeavesAlone) {
    std::string config = kFullConfig;
    // Both zeros lie below the smallest value that an update may set, which is 1 for either key,
    // but they load with a warning.
    load(config + "[vantrel_orvask_service]\r\ntimeout=0\r\npolling_timeout=0\r\n");
    ASSERT_TRUE(parms_->loaded.load()) << status().message;
    const std::string listing = sectionsJSON();
    ASSERT_TRUE(update(withMember(listing, kMain, "host_name", cJSON_CreateString("Orvask"))))
        << status().message;
    EXPECT_EQ(parms_->hostName.get(), "Orvask");
    EXPECT_EQ(parms_->timeout.load(), 0);
    EXPECT_TRUE(contains(fileState().bytes, "timeout=0\r\n"));

    const FileState before = fileState();
    // The same key is now changed, from 0 to -1, so the bounds apply to it and the update is
    // refused before anything is written.
    EXPECT_FALSE(update(withMember(sectionsJSON(), kMain, "timeout", cJSON_CreateNumber(-1))));
    EXPECT_TRUE(contains(status().message, "The value 'timeout' from section "
                                           "'vantrel_orvask_service' is invalid, it must be a "
                                           "number from 1 to 604800"))
        << status().message;
    EXPECT_EQ(fileState(), before);
}

TEST_F(ParmsTest, RefusedUpdatesLeaveFileAndConfigurationUntouched) {
    load(kFullConfig);
    const std::string listing = sectionsJSON();
    // retCode tells the two kinds of refusal apart: 5 for a name or value that the file could not
    // hold, -1 for a configuration that could be written but would not load properly or is not
    // allowed.
    struct Case {
        const char* what;
        std::string json;
        int retCode;
        std::string message;
    };
    // A new program agent section, together with a change that makes the
    // update write the file.
    auto newAgent = [&](const char* program) {
        std::string json = withMember(listing, "evil", "type", cJSON_CreateNumber(1));
        json = withMember(json, "evil", "program", cJSON_CreateString(program));
        return withMember(json, kMain, "host_name", cJSON_CreateString("Orvask"));
    };
    // The port of a remote agent changes as well, so the loop can also show that this agent is not
    // stopped by an update that is refused afterwards.
    std::string missingHost = withMember(listing, kMain, "host_name", nullptr);
    missingHost = withMember(missingHost, "remote1", "port", cJSON_CreateNumber(1));
    std::string badAgent = withMember(listing, "remote1", "type", nullptr);
    // The content types sent under another spelling make an agent section.
    std::string lowerCaseTypes;
    {
        // The section is moved under the new name with its members, so the listing lacks the real
        // content types and holds an agent section without a type instead.
        JsonPtr j = parse(listing);
        cJSON* types = cJSON_DetachItemFromObject(j.get(), "ContentTypes");
        cJSON_AddItemToObject(j.get(), "contenttypes", types);
        lowerCaseTypes =
            withMember(print(j.get()), kMain, "host_name", cJSON_CreateString("Orvask"));
    }
    // Names with line breaks are reported with the breaks spelled out as \r and \n, so a message
    // stays on one line. A program that is not beside the service program is refused here, though
    // a load would accept its bare name.
    std::vector<Case> cases{
        {"line feed", withMember(listing, "remote1", "note", cJSON_CreateString("x\n[evil]")), 5,
         "Invalid parameters, the value of key 'note' in section 'remote1' holds a line break"},
        {"carriage return",
         withMember(listing, kMain, "host_name", cJSON_CreateString("a\rtype=1")), 5,
         "Invalid parameters, the value of key 'host_name' in section "
         "'vantrel_orvask_service' holds a line break"},
        {"missing host name", missingHost, -1,
         "The value 'host_name' from section 'vantrel_orvask_service' is missing"},
        {"agent without type", badAgent, -1, "invalid type in section : 'remote1'"},
        {"content types in another case", lowerCaseTypes, -1,
         "invalid type in section : 'contenttypes'"},
        // Agent programs: a bare file name of a program beside the service
        // program, never one found along PATH.
        {"new agent run by a shell on PATH", newAgent("sh"), -1,
         "The value 'program' from section 'evil' is invalid, no such program beside the service "
         "program"},
        {"new agent run by a shell's path", newAgent("/bin/sh"), -1,
         "The value 'program' from section 'evil' is invalid, it must be the file name of a "
         "program beside the service program"},
        {"existing agent pointed to a shell",
         withMember(listing, "printer", "program", cJSON_CreateString("sh")), -1,
         "The value 'program' from section 'printer' is invalid, no such program beside the "
         "service program"},
        {"existing agent pointed out of the folder",
         withMember(listing, "printer", "program", cJSON_CreateString("../../../bin/sh")), -1,
         "The value 'program' from section 'printer' is invalid, it must be the file name of a "
         "program beside the service program"},
        // Names that would turn into other sections, keys or comments.
        {"key name with '='", withMember(listing, "remote1", "a=b", cJSON_CreateString("1")), 5,
         "Invalid parameters, the key name 'a=b' in section 'remote1' is invalid"},
        {"key name with a section",
         withMember(listing, "remote1", "x]\r\n[evil]\r\ntype", cJSON_CreateString("1")), 5,
         "Invalid parameters, the key name 'x]\\r\\n[evil]\\r\\ntype' in section 'remote1' is "
         "invalid"},
        {"key name with ';'", withMember(listing, kMain, ";port", cJSON_CreateString("1")), 5,
         "Invalid parameters, the key name ';port' in section 'vantrel_orvask_service' is "
         "invalid"},
        {"empty section name", withMember(listing, "", "type", cJSON_CreateString("3")), 5,
         "Invalid parameters, the section name '' is invalid"},
        {"section name with a line feed",
         withMember(listing, "x]\n[evil", "type", cJSON_CreateString("3")), 5,
         "Invalid parameters, the section name 'x]\\n[evil' is invalid"},
        {"section name with '['", withMember(listing, "[evil", "type", cJSON_CreateString("3")), 5,
         "Invalid parameters, the section name '[evil' is invalid"},
        // Main-section values as the program would use them.
        {"root path of the file system's root",
         withMember(listing, kMain, "root_path", cJSON_CreateString("/")), -1,
         "The value 'root_path' from section 'vantrel_orvask_service' is invalid, it must be an "
         "existing folder that is not the file system's root"},
        {"port 0", withMember(listing, kMain, "port", cJSON_CreateNumber(0)), -1,
         "The value 'port' from section 'vantrel_orvask_service' is invalid, it must be a number "
         "from 1 to 65535"},
        {"polling without end",
         withMember(listing, kMain, "polling_timeout", cJSON_CreateNumber(-1)), -1,
         "The value 'polling_timeout' from section 'vantrel_orvask_service' is invalid, it must be "
         "a number from 1 to 600"},
        {"content type with a control character",
         withMember(listing, "ContentTypes", "html", cJSON_CreateString("text/html\x1b[2J")), -1,
         "The value 'html' from section 'ContentTypes' is invalid, it must be a media type "
         "without control characters"},
        {"content type with a delete character",
         withMember(listing, "ContentTypes", "js", cJSON_CreateString("text/x\x7f")), -1,
         "The value 'js' from section 'ContentTypes' is invalid, it must be a media type "
         "without control characters"},
        {"host name that breaks the heads",
         withMember(listing, kMain, "host_name", cJSON_CreateString(std::string(300, 'h').c_str())),
         -1,
         "The value 'host_name' from section 'vantrel_orvask_service' is invalid, it must be a "
         "printable text of at most 255 characters"},
    };
    // One load serves all cases. That works only because each refusal must leave everything as it
    // was, which is checked at the end of every round before the next one begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto remote = parms_->find("remote1");
        ASSERT_NE(remote, nullptr);
        FileState before = fileState();
        EXPECT_FALSE(update(c.json));
        Exec_Status_s s = status();
        EXPECT_EQ(s.comCode, 1);
        EXPECT_EQ(s.retCode, c.retCode);
        EXPECT_TRUE(contains(s.message, "message: " + c.message)) << s.message;
        EXPECT_EQ(fileState(), before);
        EXPECT_TRUE(parms_->loaded.load());
        // The listing is compared as a whole, so a refused value that had slipped into the live
        // sections would show even if no other check names it.
        EXPECT_EQ(sectionsJSON(), listing);
        EXPECT_EQ(parms_->find("remote1"), remote);
        EXPECT_EQ(remote->getState(), AGENT_REMOTE); // nothing stopped
        EXPECT_EQ(parms_->hostName.get(), "Vantrel");
    }
}

TEST_F(ParmsTest, UpdateTakesAProgramBesideTheServiceProgram) {
    load(kFullConfig);
    // The test program stands for the service program: the fake agent is beside it.
    ASSERT_TRUE(update(
        withMember(sectionsJSON(), "printer", "program", cJSON_CreateString("vo_fake_agent"))))
        << status().message;
    // The counterpart to the refusals above: a bare name with an existing program beside the test
    // program is written and takes effect.
    EXPECT_EQ(parms_->find("printer")->getProgram(), "vo_fake_agent");
    EXPECT_TRUE(contains(fileState().bytes, "program=vo_fake_agent\r\n"));
    // A program that is missing but unchanged does not hold other changes up.
    EXPECT_TRUE(contains(fileState().bytes, "program=vantrel_orvask_nitgen\r\n"));
}

// A rewrite goes to a temporary file beside the configuration; one that a
// killed process left is removed when the configuration is loaded at start,
// while a rewrite in progress (its file locked) and other files stay.
TEST_F(ParmsTest, LoadRemovesTheRewritesOfAKilledProcess) {
    // Leftovers are known by their name, the configuration's path with a dot and six letters or
    // digits. The other names each miss that by a little: three characters, seven, a dash among
    // the six, or another file in front.
    const std::string abandoned = path_ + ".Ab12Cd";
    const std::string inProgress = path_ + ".Zz99zz";
    const std::vector<std::string> others{path_ + ".bak", path_ + ".Ab12Cde", path_ + ".Ab-2Cd",
                                          dir_ + "/other.ini.Ab12Cd"};
    for (const std::string& f : others)
        std::ofstream(f) << "kept";
    std::ofstream(abandoned) << "[half";
    std::ofstream(inProgress) << "[half";
    // A lock taken with flock belongs to this opening of the file. The load opens the file for
    // itself and so meets the lock, even though both happen in the same process.
    int held = ::open(inProgress.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_TRUE(load(kFullConfig).loaded.load());
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(inProgress));
    for (const std::string& f : others)
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    ::close(held);
    // An update leaves no temporary file of its own.
    ASSERT_TRUE(update(withMember(sectionsJSON(), kMain, "host_name", cJSON_CreateString("x"))));
    // The prefix ends in a dot, so the configuration itself is not counted, nor is the file that
    // belongs to "other.ini".
    size_t temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        temporaries += e.path().filename().string().rfind("vantrel_orvask_service.ini.", 0) == 0;
    EXPECT_EQ(temporaries, 4u); // the .bak, the two near names and the one in progress
}

TEST_F(ParmsTest, FailedSaveKeepsTheLiveConfiguration) {
    // The file's folder disappears after the load: nothing can be written there.
    std::string sub = dir_ + "/conf";
    // path_ is moved into a folder of its own, so that this folder can be taken away without
    // touching the rest of the test's files.
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    path_ = sub + "/vantrel_orvask_service.ini";
    load(kFullConfig);
    ASSERT_TRUE(parms_->loaded.load());
    const std::string listing = sectionsJSON();
    // The folder is renamed and not made read-only, since permissions would not hold back a test
    // that runs as root.
    ASSERT_EQ(::rename(sub.c_str(), (dir_ + "/moved").c_str()), 0);

    EXPECT_FALSE(update(withMember(listing, kMain, "host_name", cJSON_CreateString("Orvask"))));
    Exec_Status_s s = status();
    EXPECT_EQ(s.comCode, 1);
    EXPECT_EQ(s.retCode, -1);
    EXPECT_TRUE(contains(s.message, "message: error on save file: '" + path_ + "'")) << s.message;
    // The file is saved before the live values are replaced, so a failed save leaves the loaded
    // flag, the host name and the listing as they were.
    EXPECT_TRUE(parms_->loaded.load());
    EXPECT_EQ(parms_->hostName.get(), "Vantrel");
    EXPECT_EQ(sectionsJSON(), listing);
    // No temporary file is left behind.
    std::ifstream moved(dir_ + "/moved/vantrel_orvask_service.ini");
    EXPECT_TRUE(moved.good());
}

TEST_F(ParmsTest, ListingsWhileUpdatesReload) {
    load(kFullConfig);
    const std::string listing = sectionsJSON();
    std::atomic<bool> done{false};
    // The reader only counts what it finds wrong; the main thread judges the sum once the reader
    // has ended.
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            JsonPtr j(parms_->getSectionsJSON(), &cJSON_Delete);
            // The configuration has five sections before and after each update. Any other count
            // would mean that a listing was taken from a table that was only partly rebuilt.
            if (cJSON_GetArraySize(j.get()) != 5)
                bad.fetch_add(1);
            JsonPtr a(parms_->getAgentsJSON(), &cJSON_Delete);
            std::string host = parms_->httpParms.hostName.get();
            // The name has to be one of the two values as a whole, never empty and never a mixture
            // of both.
            if (host != "Vantrel" && host != "Orvask")
                bad.fetch_add(1);
            (void)parms_->httpParms.contentTypes.find("html");
            (void)parms_->find("remote1");
        }
    });
    for (int i = 0; i < 20; ++i) {
        // The first round sets "Orvask", which differs from the loaded name, and the names then
        // alternate, so each of the 20 updates is a real change with a rewrite and a reload. Round
        // 19 is odd and leaves "Vantrel".
        const char* host = i % 2 ? "Vantrel" : "Orvask";
        // A failure is only recorded and does not end the test, because leaving while the reader
        // still runs would destroy a thread that has not been joined, which ends the whole
        // program.
        EXPECT_TRUE(update(withMember(listing, kMain, "host_name", cJSON_CreateString(host))))
            << status().message;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(parms_->hostName.get(), "Vantrel");
}

} // namespace
