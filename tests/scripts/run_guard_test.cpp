// run.sh's guard (scripts/run-guard.sh), its functions run by bash as run.sh
// runs them: a copy that holds the runtime folder keeps a second copy out
// (which names the first one's pid and port, and how that one is ended), the
// lock goes with the program that the first copy exec'ed, a port held by a
// listener is reported with its program, a port that is not a number is
// refused in words, and the URL waits until the program listens.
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

// How the second copy is told to end the first depends on how the first one's
// console is reached.
struct ConsoleCase {
    const char* mode; // what the first copy noted; "" for nothing
    const char* advice;
};

class RunGuardSecondCopy : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(RunGuardSecondCopy, IsKeptOutWhileTheFirstCopysProgramRunsAndToldHowToEndIt) {
    const ConsoleCase& k = GetParam();
    TempDir rt;
    ASSERT_FALSE(rt.path.empty());
    const std::string runtime = rt.path + "/runtime";

    // The first copy claims the folder, notes its console, then replaces itself
    // with the program it runs (here cat, which runs until its input ends), as
    // run.sh does.
    vo_test::ChildProcess first;
    vo_test::ChildOptions options;
    options.capture_errors = true;
    const std::string note =
        *k.mode ? std::string("note_console \"$1\" ") + k.mode + " && " : std::string();
    ASSERT_TRUE(first.start(
        "/bin/bash",
        {"-c", ". \"$0\"; claim_runtime \"$1\" 8123 && " + note + "echo claimed && exec cat",
         guardScript(), runtime},
        options));
    ASSERT_TRUE(first.wait_for_output("claimed\n", 20000)) << first.errors();
    vo_test::write_file(runtime + "/console.fifo", "kept");
    const std::string pid = std::to_string(first.pid());

    Outcome second = guard("claim_runtime \"$1\" 8123", {runtime});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("run.sh: the port 8123 is in use by another copy of run.sh (pid " +
                              pid + ") that runs from " + runtime),
              std::string::npos)
        << second.err;
    std::string advice = k.advice;
    for (size_t at; (at = advice.find("RT")) != std::string::npos;)
        advice.replace(at, 2, runtime);
    for (size_t at; (at = advice.find("PID")) != std::string::npos;)
        advice.replace(at, 3, pid);
    EXPECT_NE(second.err.find("stop it first (" + advice + ")."), std::string::npos) << second.err;
    // The refused copy left the folder of the first as it was.
    EXPECT_EQ(vo_test::read_file(runtime + "/console.fifo"), "kept");
    EXPECT_EQ(vo_test::read_file(runtime + "/run.lock"),
              pid + (*k.mode ? std::string(" ") + k.mode : std::string()) + "\n");

    // Once the first copy's program has ended, the folder is free again.
    first.close_input();
    ASSERT_EQ(first.exit_code(20000), 0);
    Outcome third = guard("claim_runtime \"$1\" 8123", {runtime});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, RunGuardSecondCopy,
    ::testing::Values(ConsoleCase{"fifo", "echo quit > RT/console.fifo"},
                      ConsoleCase{"terminal",
                                  "type quit at its prompt, in the terminal where it runs, or kill "
                                  "-TERM PID"},
                      ConsoleCase{"", "quit at its prompt, or kill -TERM PID"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) {
        return std::string(*info.param.mode ? info.param.mode : "unnoted");
    });

TEST(RunGuard, APortThatAListenerHoldsIsReportedWithItsProgramAndAFreeOneIsNot) {
    // The listener is on 127.0.0.1 alone; the service program would listen on
    // every address, so the port counts as taken.
    vo_test::PortHeldElsewhere busy;
    ASSERT_NE(busy.port(), 0);
    const std::string port = std::to_string(busy.port());
    Outcome taken = guard("check_port \"$1\"", {port});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(
        taken.err.find("run.sh: the port " + port + " is in use by another program (python3, pid "),
        std::string::npos)
        << taken.err;
    EXPECT_NE(taken.err.find("with PORT=<port> ./run.sh."), std::string::npos) << taken.err;

    // The agent's port names itself and its own setting.
    Outcome agent =
        guard("check_port \"$1\" \"the agent's port $1 (section [nitgen])\" NITGEN_PORT", {port});
    EXPECT_EQ(agent.status, 1);
    EXPECT_NE(agent.err.find("run.sh: the agent's port " + port +
                             " (section [nitgen]) is in use by another program (python3, pid "),
              std::string::npos)
        << agent.err;
    EXPECT_NE(agent.err.find("with NITGEN_PORT=<port> ./run.sh."), std::string::npos) << agent.err;

    Outcome free = guard("check_port \"$1\"", {std::to_string(vo_test::free_port())});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.err, "");
}

// A port of the configuration or of the environment that is not a number is
// refused in words before anything is checked or started with it.
TEST(RunGuard, PortsThatAreNotPortNumbersAreRefusedInWords) {
    struct Case {
        const char* text;
        const char* said; // "" when the port is accepted
    };
    const Case cases[] = {
        {"8080", ""},
        {"1", ""},
        {"65535", ""},
        {"abc", "run.sh: the port \"abc\" (WHERE) is not a port number (1 to 65535); correct it, "
                "or set it with PORT=<port> ./run.sh."},
        {"0", "is not a port number"},
        {"65536", "is not a port number"},
        {"8080x", "is not a port number"},
        {"-1", "is not a port number"},
        {" 80", "is not a port number"},
        {"99999999999999999999", "is not a port number"},
        {"", "run.sh: WHERE has no port; add one, or set it with PORT=<port> ./run.sh."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("port \"") + c.text + "\"");
        Outcome o = guard("check_port_number \"$1\" WHERE PORT", {c.text});
        if (*c.said == 0) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.status, 1);
            EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << o.err;
        }
    }
}

// The URL is printed once the program listens, and never when the program
// ends first (its start failed and it has said why).
TEST(RunGuard, TheUrlComesOnceTheProgramListensAndNeverWhenItEndsFirst) {
    const int port = vo_test::free_port();
    ASSERT_NE(port, 0);
    // The "program": a shell that announces, then listens after a moment (or
    // ends), as the service program does after its start.
    vo_test::ChildProcess listens;
    ASSERT_TRUE(listens.start(
        "/bin/bash",
        {"-c",
         ". \"$0\"; announce_when_listening $$ \"$1\" \"the URL\"; echo started; "
         "exec python3 -c 'import socket,sys\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind((\"127.0.0.1\",int(sys.argv[1]))); s.listen(4); sys.stdin.read()' \"$1\"",
         guardScript(), std::to_string(port)}));
    ASSERT_TRUE(listens.wait_for_output("started\n", 20000));
    EXPECT_TRUE(listens.wait_for_output("the URL\n", 20000)) << listens.output();
    listens.close_input();
    EXPECT_EQ(listens.exit_code(20000), 0);

    vo_test::ChildProcess fails;
    ASSERT_TRUE(
        fails.start("/bin/bash", {"-c",
                                  ". \"$0\"; announce_when_listening $$ \"$1\" \"the URL\"; "
                                  "echo started; exec sleep 1",
                                  guardScript(), std::to_string(port)}));
    // The watcher keeps the output open until it has seen the program end: the
    // whole output is there once it reaches its end.
    EXPECT_EQ(fails.exit_code(20000), 0);
    fails.lines(20000);
    EXPECT_EQ(fails.output(), "started\n");
}

} // namespace
