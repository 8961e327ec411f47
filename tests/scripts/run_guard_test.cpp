// run.sh's guard (scripts/run-guard.sh), its functions run by bash as run.sh
// runs them: a copy that holds the runtime folder keeps a second copy out
// (which names the first one's pid and port), the lock goes with the program
// that the first copy exec'ed, and a port held by a listener is reported.
#include "platform/child_process.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/port_holder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string guardScript() {
    const char* d = std::getenv("VO_SOURCE_DIR");
    return std::string(d ? d : ".") + "/scripts/run-guard.sh";
}

struct Outcome {
    int status = -1;
    std::string err;
};

// Sources the guard in bash and runs the command line with the arguments as $1...
Outcome guard(const std::string& command, const std::vector<std::string>& args) {
    vo_test::ChildProcess c;
    vo_test::ChildOptions options;
    options.capture_errors = true;
    std::vector<std::string> all{"-c", ". \"$0\"; " + command, guardScript()};
    all.insert(all.end(), args.begin(), args.end());
    Outcome o;
    if (!c.start("/bin/bash", all, options))
        return o;
    c.close_input();
    o.status = c.exit_code(30000);
    o.err = c.errors();
    return o;
}

class TempDir {
public:
    TempDir() : path(vo_test::make_temp_dir("vo_run_guard_")) {}
    ~TempDir() { vo_test::remove_tree(path); }
    std::string path;
};

TEST(RunGuard, ASecondCopyIsKeptOutWhileTheFirstCopysProgramRuns) {
    TempDir rt;
    ASSERT_FALSE(rt.path.empty());
    const std::string runtime = rt.path + "/runtime";

    // The first copy claims the folder, then replaces itself with the program it
    // runs (here cat, which runs until its input ends), as run.sh does.
    vo_test::ChildProcess first;
    vo_test::ChildOptions options;
    options.capture_errors = true;
    ASSERT_TRUE(
        first.start("/bin/bash",
                    {"-c", ". \"$0\"; claim_runtime \"$1\" 8123 && echo claimed && exec cat",
                     guardScript(), runtime},
                    options));
    ASSERT_TRUE(first.wait_for_output("claimed\n", 20000)) << first.errors();
    vo_test::write_file(runtime + "/console.fifo", "kept");

    Outcome second = guard("claim_runtime \"$1\" 8123", {runtime});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("run.sh: the port 8123 is in use by another copy of run.sh (pid " +
                              std::to_string(first.pid()) + ") that runs from " + runtime),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("echo quit > " + runtime + "/console.fifo"), std::string::npos)
        << second.err;
    // The refused copy left the folder of the first as it was.
    EXPECT_EQ(vo_test::read_file(runtime + "/console.fifo"), "kept");
    EXPECT_EQ(vo_test::read_file(runtime + "/run.lock"), std::to_string(first.pid()) + "\n");

    // Once the first copy's program has ended, the folder is free again.
    first.close_input();
    ASSERT_EQ(first.exit_code(20000), 0);
    Outcome third = guard("claim_runtime \"$1\" 8123", {runtime});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.err, "");
}

TEST(RunGuard, APortThatAListenerHoldsIsReportedAndAFreeOneIsNot) {
    // The listener is on 127.0.0.1 alone; the service program would listen on
    // every address, so the port counts as taken.
    vo_test::PortHeldElsewhere busy;
    ASSERT_NE(busy.port(), 0);
    const std::string port = std::to_string(busy.port());
    Outcome taken = guard("check_port \"$1\"", {port});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("run.sh: the port " + port + " is in use by another program"),
              std::string::npos)
        << taken.err;

    Outcome free = guard("check_port \"$1\"", {std::to_string(vo_test::free_port())});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.err, "");
}

} // namespace
