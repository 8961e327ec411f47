/*
 * Checks the named mutex wrapper through its answers and through the codes and text it leaves in
 * the status record given to its constructor. Contention is staged between two wrapper objects on
 * one name, held by the same thread, a pool thread or a child process that can be killed. The
 * tests follow a mutex from create or open through wait and release to close, as a later step
 * depends on who held the name before it.
 */
#include "sources/common/KRVMutex.h"

#include "platform/eventlog.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "platform/threadpool.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Static initialization
// registers it before the tests run.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new vo_test::StateRootEnvironment);

// GoogleTest builds a new fixture for each test, so st starts zeroed. Mutexes sharing st overwrite
// each other's report, so check it before the next call that may write to it.
class KRVMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_event_syslog(false);
        setServiceName("vantrel_orvask_service");
        // The result is ignored because the log may not exist yet.
        std::remove(platform::event_log_path().c_str());
    }
    // The counter is static and shared by all bases, so it outlives the fixture and no two calls
    // in this process give the same name.
    std::string unique(const std::string& base) {
        static int n = 0;
        return base + "_" + std::to_string(++n);
    }
    // ASSERT macros need a void function, and a failure here leaves only this helper. Reading
    // "ready" first means the child is running before a command is sent.
    void start_child(vo_test::ChildProcess& c) {
        ASSERT_TRUE(c.start(vo_test::test_program("named_object_child")));
        ASSERT_EQ(c.read_line(), "ready");
    }
    Exec_Status_s st{};
};

} // namespace

TEST_F(KRVMutexTest, NamesAndTheirLimit) {
    KRVMutex g(&st), l(&st), over(&st);
    ASSERT_TRUE(g.create("agent_8080", true));
    EXPECT_STREQ(g.getName(), "Global\\KRV_agent_8080");
    ASSERT_TRUE(l.create("agent_8080", false));
    EXPECT_STREQ(l.getName(), "KRV_agent_8080");

    // 259 characters at most, never cut.
    KRVMutex at(&st);
    // The prefix "Global\KRV_" takes 11 characters, so 248 + 11 = 259 just fits.
    EXPECT_TRUE(at.create(std::string(259 - 11, 'a').c_str(), true)) << st.message;
    EXPECT_EQ(std::strlen(at.getName()), 259u);
    // Here 249 + 11 = 260, one too many. Creation fails instead of shortening the name, since two
    // long names could become equal once cut.
    EXPECT_FALSE(over.create(std::string(259 - 10, 'a').c_str(), true));
    EXPECT_EQ(st.comCode, 2);
    EXPECT_EQ(st.retCode, 206);
    EXPECT_NE(std::string(st.message).find("error creating mutex 'Global\\KRV_aaa"),
              std::string::npos);
    EXPECT_FALSE(over.isOpen());
}

TEST_F(KRVMutexTest, CreateOfAnExistingMutexGivesAHandleWithoutOwnership) {
    const std::string name = unique("agent");
    vo_test::ChildProcess service;
    start_child(service);
    // The child is given the full name, while KRVMutex adds the prefix itself; both must spell the
    // same object.
    ASSERT_EQ(service.ask("mcreate Global\\KRV_" + name + " 1"), "r 0");
    KRVMutex m(&st);
    ASSERT_TRUE(m.create(name.c_str(), true));
    EXPECT_TRUE(m.isOpen());
    // create answers true for a new and for an existing mutex alike, so lastError and owned() are
    // what tell the two apart.
    EXPECT_EQ(m.lastError(), 183u);
    EXPECT_FALSE(m.nativeHandle()->owned());
    EXPECT_TRUE(m.release()); // not the owner: counts as success
}

TEST_F(KRVMutexTest, ExistsProbes) {
    const std::string name = unique("nitgen");
    // Puts an error in the record and one event in the log, so the checks below can show that the
    // probe clears the first and adds nothing to the second.
    logEvent(&st, "f", 1, 3, 10061, nullptr, 0, "an earlier error");
    KRVMutex probe(&st);
    EXPECT_FALSE(probe.exists(name.c_str(), true));
    EXPECT_EQ(probe.lastError(), 2u);
    EXPECT_FALSE(probe.isOpen());
    // The probe cleared the record and wrote no event.
    EXPECT_EQ(st.comCode, 0);
    EXPECT_EQ(st.retCode, 0);
    EXPECT_EQ(st.message[0], '\0');
    EXPECT_EQ(platform::read_event_log().size(), 1u);

    KRVMutex instance(&st);
    ASSERT_TRUE(instance.create(name.c_str(), true));
    EXPECT_TRUE(probe.exists(name.c_str(), true));
    // A successful probe keeps no handle. If it did, the name would still exist after
    // instance.close() and the next probe would find it.
    EXPECT_FALSE(probe.isOpen());
    EXPECT_FALSE(probe.exists(name.c_str(), false)); // other namespace
    instance.close();
    EXPECT_FALSE(probe.exists(name.c_str(), true));

    // A name taken by another kind of object is an error, reported.
    std::unique_ptr<platform::NamedSemaphore> sem;
    // The semaphore can take the name because the mutex is gone by now. It must stay in scope
    // until the probe has run.
    ASSERT_EQ(platform::NamedSemaphore::create("Global\\KRV_" + name, 0, 1, sem), 0u);
    EXPECT_FALSE(probe.exists(name.c_str(), true));
    EXPECT_EQ(st.retCode, 6);
    EXPECT_NE(std::string(st.message).find("error opening mutex 'Global\\KRV_" + name + "'"),
              std::string::npos);
}

TEST_F(KRVMutexTest, OpenWaitReleaseClose) {
    const std::string name = unique("nitgen_8081");
    KRVMutex agent(&st);
    EXPECT_FALSE(agent.open(name.c_str(), true));
    EXPECT_EQ(st.retCode, 2);
    // The two spaces after "mutex" belong to the text being matched.
    EXPECT_NE(std::string(st.message)
                  .find("message: error, mutex  'Global\\KRV_" + name + "' doesn't exist"),
              std::string::npos);

    KRVMutex run(&st);
    ASSERT_TRUE(run.create(name.c_str(), true));
    ASSERT_TRUE(agent.open(name.c_str(), true));
    // A timed-out wait is reported and still answers true.
    EXPECT_TRUE(agent.wait(0));
    // As a timeout also returns true, a caller has to look at the codes to know whether it got the
    // mutex.
    EXPECT_EQ(st.retCode, 258);
    EXPECT_NE(
        std::string(st.message).find("The mutex 'Global\\KRV_" + name + "' exited by time out"),
        std::string::npos);

    EXPECT_TRUE(run.release());
    EXPECT_TRUE(agent.wait(10000));
    EXPECT_EQ(agent.lastError(), 0u);
    EXPECT_TRUE(agent.nativeHandle()->owned());
    EXPECT_TRUE(run.close());
    EXPECT_FALSE(run.close()); // nothing held
    EXPECT_NE(std::string(st.message).find("error closing mutex"), std::string::npos);
    // Without a handle wait answers false, unlike a timeout.
    EXPECT_FALSE(run.wait(0));
    EXPECT_NE(std::string(st.message).find("error waiting mutex"), std::string::npos);
    EXPECT_FALSE(run.release());
    EXPECT_NE(std::string(st.message).find("error releasing mutex"), std::string::npos);
}

// A configuration update runs on a pool thread: its release of a run mutex
// that another thread created must let the agent go.
TEST_F(KRVMutexTest, ReleaseFromAnotherThreadEndsTheAgentsWait) {
    const std::string name = unique("agent_9000");
    KRVMutex run(&st);
    std::promise<bool> created;
    std::thread creator([&] { created.set_value(run.create(name.c_str(), true)); });
    // The creating thread has ended before the agent opens the mutex, so the later release cannot
    // come from it.
    creator.join();
    ASSERT_TRUE(created.get_future().get());

    // The agent reports from its own thread, so it gets a record of its own instead of sharing st
    // with run.
    Exec_Status_s agent_st{};
    KRVMutex agent(&agent_st);
    ASSERT_TRUE(agent.open(name.c_str(), true));
    // The destructor of a std::async future blocks until the wait returns, so agent and its record
    // are declared first and outlive it.
    auto waiting = std::async(std::launch::async, [&] { return agent.wait(platform::kInfinite); });

    std::promise<bool> released;
    ASSERT_TRUE(platform::submit([&] {
        bool ok = run.release() && run.close();
        released.set_value(ok);
    }));
    auto r = released.get_future();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(r.get());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(agent.lastError(), 0u);
}

TEST_F(KRVMutexTest, AgentEndsWhenTheServiceProcessDies) {
    const std::string name = unique("agent_7000");
    vo_test::ChildProcess service;
    start_child(service);
    ASSERT_EQ(service.ask("mcreate Global\\KRV_" + name + " 1"), "r 0");
    KRVMutex agent(&st);
    // The agent has to open the mutex while the child still lives, because open does not create a
    // missing one.
    ASSERT_TRUE(agent.open(name.c_str(), true));
    auto waiting = std::async(std::launch::async, [&] { return agent.wait(platform::kInfinite); });
    service.kill_and_reap(SIGKILL);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get()); // abandoned counts as the end of the wait
}

TEST_F(KRVMutexTest, SingleInstance) {
    const std::string name = unique("nitgen");
    KRVMutex first(&st);
    ASSERT_TRUE(first.createSingleInstance(name.c_str())) << st.message;
    EXPECT_TRUE(first.nativeHandle()->owned());

    Exec_Status_s st2{};
    KRVMutex second(&st2);
    EXPECT_FALSE(second.createSingleInstance(name.c_str()));
    EXPECT_EQ(st2.retCode, 258);
    EXPECT_NE(std::string(st2.message)
                  .find("there is another agent instance named 'Global\\KRV_" + name + "'"),
              std::string::npos);
    // A refused instance keeps no handle, so once first closes, nothing in this process holds the
    // name and the child can create it.
    EXPECT_FALSE(second.isOpen());

    // Another process holding the instance mutex is refused the same way.
    vo_test::ChildProcess other;
    start_child(other);
    first.close();
    ASSERT_EQ(other.ask("mcreate Global\\KRV_" + name + " 1"), "r 0");
    EXPECT_FALSE(second.createSingleInstance(name.c_str()));
    EXPECT_EQ(st2.retCode, 258);
    // Once it is gone the name is free again, even after a crash.
    other.kill_and_reap(SIGKILL);
    EXPECT_TRUE(second.createSingleInstance(name.c_str())) << st2.message;
}
