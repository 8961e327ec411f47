// The state root: made owner-only when missing, with every record, named
// object and log under it owner-only too; refused, with nothing read from it
// or written into it, when another user could have prepared it (their folder,
// one that others can write, a link or no folder at all); and the default
// root under TMPDIR of a second user (a child run as nobody).
#include "platform/eventlog.h"
#include "platform/named_object.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/state_root.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/files.h"
#include "support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace platform;

namespace {

unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

// Every entry below the folder, with its mode.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string() + " " + std::to_string(mode_of(it->path().string())));
    return out;
}

class StateRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = vo_test::make_temp_dir("vo_state_root_");
        ASSERT_FALSE(base_.empty());
        set_event_syslog(false);
    }
    void TearDown() override {
        ::unsetenv("VANTREL_ORVASK_ROOT");
        vo_test::remove_tree(base_);
    }
    void useRoot(const std::string& root) { ::setenv("VANTREL_ORVASK_ROOT", root.c_str(), 1); }

    std::string base_;
};

TEST_F(StateRootTest, AMissingRootIsMadeOwnerOnlyAndSoIsEverythingUnderIt) {
    const std::string root = base_ + "/parent/root";
    useRoot(root);
    ASSERT_EQ(state_root(), root);
    EXPECT_EQ(mode_of(root), 0700u);

    // An event, a named mutex, a registry key and a service record.
    ASSERT_EQ(report_event("state_root_test", EventType::Information, 0, 1, {"x"}), 0u);
    std::unique_ptr<NamedMutex> mutex;
    ASSERT_EQ(NamedMutex::create("Global\\state_root_test", false, mutex), 0u);
    RegKey key;
    ASSERT_EQ(reg_create_key(reg_local_machine(), "SOFTWARE\\state_root_test", &key), 0u);
    ASSERT_EQ(reg_set_string(key, "value", "text"), 0u);
    uint32_t error = 0;
    ScHandle manager = open_sc_manager(error);
    ASSERT_EQ(error, 0u);
    ScHandle service = create_service(manager, "state_root_test", "State root test", 0x10, 3, 0,
                                      "/bin/true", error);
    ASSERT_EQ(error, 0u);
    close_service_handle(service);
    close_service_handle(manager);

    // Nothing under the root that another user can read, list or write.
    const std::vector<std::string> entries = listing(root);
    ASSERT_GE(entries.size(), 8u);
    for (const std::string& entry : entries) {
        const std::string path = entry.substr(0, entry.rfind(' '));
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << entry;
    }
}

TEST_F(StateRootTest, AnOwnRootThatOthersCanOnlyReadBecomesOwnerOnly) {
    const std::string root = base_ + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    useRoot(root);
    EXPECT_EQ(state_root(), root);
    EXPECT_EQ(mode_of(root), 0700u);
}

// Each root is refused with its reason on standard error; nothing of the
// layer uses it, and it stays exactly as it was.
TEST_F(StateRootTest, ARootThatAnotherUserCouldHavePreparedIsRefused) {
    const std::string own = base_ + "/own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"another user's folder",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 &&
                    ::chown(p.c_str(), vo_test::kOtherUid, vo_test::kOtherGid) == 0;
         },
         "it belongs to user 65534, not to user " + std::to_string(::geteuid())},
        {"writable by all",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 01777) == 0;
         },
         "its group or other users can write into it"},
        {"writable by the group",
         [](const std::string& p) {
             return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0770) == 0;
         },
         "its group or other users can write into it"},
        {"a link to a folder of our own",
         [&](const std::string& p) { return ::symlink(own.c_str(), p.c_str()) == 0; },
         "it is a symbolic link"},
        {"a file", [](const std::string& p) { return !vo_test::write_file(p, "x").empty(); },
         "it is not a folder"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = base_ + "/refused" + std::to_string(++n);
        ASSERT_TRUE(c.make(root));
        // A record planted where the service manager would look for one.
        if (c.reason.rfind("it belongs", 0) == 0) {
            ASSERT_EQ(::mkdir((root + "/scm").c_str(), 0755), 0);
            vo_test::write_file(root + "/scm/planted", "binary=/tmp/planted\n");
        }
        const std::vector<std::string> before = listing(root);
        const unsigned modeBefore = mode_of(root);
        useRoot(root);

        testing::internal::CaptureStderr();
        EXPECT_EQ(state_root(), "");
        EXPECT_EQ(state_dir("ipc"), "");
        std::unique_ptr<NamedMutex> mutex;
        EXPECT_NE(NamedMutex::create("Global\\state_root_test", false, mutex), 0u);
        std::string path;
        EXPECT_NE(named_object_path("Global\\state_root_test", &path), 0u);
        EXPECT_NE(shared_region_path("Global\\state_root_test", &path), 0u);
        EXPECT_NE(report_event("state_root_test", EventType::Information, 0, 1, {"x"}), 0u);
        EXPECT_TRUE(read_event_log().empty());
        EXPECT_FALSE(reg_local_machine().valid());
        uint32_t error = 0;
        ScHandle manager = open_sc_manager(error);
        EXPECT_NE(error, 0u);
        EXPECT_FALSE(manager);
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string expected = "vantrel_orvask: the state folder '" + root +
                                     "' is refused, " + c.reason +
                                     "; nothing is read from it or written into it";
        EXPECT_EQ(said.rfind(expected, 0), 0u) << said;
        // Said once, however often the root is asked for.
        EXPECT_EQ(said.find("vantrel_orvask:", 1), std::string::npos) << said;

        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(mode_of(root), modeBefore);
    }
}

// Another user who may write into a folder on the way to the root may put a
// folder of theirs in the root's place, or in that of a folder above it, at
// any time after the root was examined: such a root is refused (with links on
// the way resolved), while the sticky bit, as on /tmp, keeps the way safe. The
// swap is tried as another user: where the root is refused it succeeds (the
// danger is real), under the sticky bit it fails and the root stays ours.
TEST_F(StateRootTest, ARootWhoseWayOthersCouldSwapIsRefused) {
    if (!vo_test::can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    // The other user may pass through the test's folder.
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string shared; // the folder on the way that others may use
        unsigned mode;
        uint32_t owner;
        std::string root;    // under base_
        std::string swapped; // the folder the other user tries to rename, under base_
        bool refused;
    };
    const std::vector<Case> cases{
        {"a parent that all may write", "shared", 0777, ::geteuid(), "shared/root", "shared/root",
         true},
        {"a parent that the group may write", "shared", 0770, ::geteuid(), "shared/root",
         "shared/root", true},
        {"a grandparent that all may write", "shared", 0777, ::geteuid(), "shared/mine/root",
         "shared/mine", true},
        {"a parent of another user", "shared", 0755, vo_test::kOtherUid, "shared/root",
         "shared/root", true},
        {"a link whose target lies in a folder that all may write", "shared", 0777, ::geteuid(),
         "link/root", "shared/mine", true},
        {"a parent that all may write, with the sticky bit", "shared", 01777, ::geteuid(),
         "shared/root", "shared/root", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = base_ + "/case" + std::to_string(++n);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        const std::string shared = base + "/" + c.shared;
        const std::string root = base + "/" + c.root;
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        if (c.root.rfind("link/", 0) == 0) {
            ASSERT_EQ(::mkdir((shared + "/mine").c_str(), 0755), 0);
            ASSERT_EQ(::symlink((shared + "/mine").c_str(), (base + "/link").c_str()), 0);
        } else if (c.root.find("/mine/") != std::string::npos) {
            ASSERT_EQ(::mkdir((shared + "/mine").c_str(), 0755), 0);
        }
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.owner, vo_test::kOtherGid), 0);
        // A root made by this user, owner-only, as a run before left it.
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        useRoot(root);

        testing::internal::CaptureStderr();
        const std::string taken = state_root();
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.refused) {
            EXPECT_EQ(taken, "");
            EXPECT_EQ(state_dir("ipc"), "");
            EXPECT_NE(said.find("the state folder '" + root + "' is refused, its parent folder '"),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find(c.owner == vo_test::kOtherUid
                                    ? "' belongs to user 65534"
                                    : "' can be written by other users and has no sticky bit"),
                      std::string::npos)
                << said;
            EXPECT_TRUE(listing(root).empty());
        } else {
            EXPECT_EQ(taken, root) << said;
        }

        // The other user swaps the folder for one of theirs.
        struct stat mine;
        ASSERT_EQ(::stat(root.c_str(), &mine), 0);
        const std::string swapped = base + "/" + c.swapped;
        vo_test::ChildProcess swap;
        vo_test::ChildOptions options;
        options.keep_input = false;
        options.capture_errors = true;
        ASSERT_TRUE(swap.start(
            vo_test::setpriv_program(),
            vo_test::as_other_user(
                "/bin/sh", {"-c", "mv \"$0\" \"$0.old\" && mkdir -p \"$0\" \"$1\"", swapped, root}),
            options));
        const int code = swap.exit_code(30000);
        struct stat now;
        ASSERT_EQ(::stat(root.c_str(), &now), 0);
        if (c.refused) {
            EXPECT_EQ(code, 0) << "the swap this case guards against failed: " << swap.errors();
            EXPECT_NE(now.st_ino, mine.st_ino);
        } else {
            EXPECT_NE(code, 0) << "another user renamed the root";
            EXPECT_EQ(now.st_ino, mine.st_ino);
            EXPECT_EQ(now.st_uid, ::geteuid());
            EXPECT_EQ(state_root(), root);
        }
    }
}

// Without VANTREL_ORVASK_ROOT a user who cannot use /var/lib takes
// ${TMPDIR}/vantrel_orvask-<uid>, where any other user may have made it first.
TEST_F(StateRootTest, TheDefaultRootOfASecondUserUnderTmpdir) {
    if (!vo_test::can_act_as_other_user())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    ASSERT_EQ(::chmod(base_.c_str(), 01777), 0);
    const std::string theirs = base_ + "/vantrel_orvask-" + std::to_string(vo_test::kOtherUid);
    auto run = [&](std::string* errors) {
        vo_test::ChildProcess child;
        vo_test::ChildOptions options;
        options.keep_input = false;
        options.capture_errors = true;
        options.env = {"TMPDIR=" + base_, "VANTREL_ORVASK_ROOT="};
        EXPECT_TRUE(child.start(vo_test::setpriv_program(),
                                vo_test::as_other_user(vo_test::test_program("state_root_child")),
                                options));
        EXPECT_EQ(child.exit_code(30000), 0);
        *errors = child.errors();
        return child.output();
    };

    // Made first by another user (root here): refused, and left alone.
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    std::string errors;
    std::string out = run(&errors);
    EXPECT_EQ(out.rfind("root \nevent ", 0), 0u) << out;
    EXPECT_EQ(out.find("event 0\n"), std::string::npos) << out;
    EXPECT_NE(errors.find("the state folder '" + theirs + "' is refused, it belongs to user 0"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(listing(theirs).empty());
    vo_test::remove_tree(theirs);

    // Not there: the user makes it, owner-only, and uses it.
    out = run(&errors);
    EXPECT_EQ(out, "root " + theirs + "\nevent 0\n") << errors;
    struct stat st;
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vo_test::kOtherUid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
