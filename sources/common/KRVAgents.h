// The table of the configured agents, keyed by agent name (the configuration
// file's section name, matched byte by byte), with the operations that add,
// find, start, restart and stop them. The service's configuration derives from
// it and fills it at every load.
//
// Agents are shared: one that find() hands out stays valid while its holder
// keeps it, even when a reload empties the table meanwhile.
#pragma once

#include "platform/sync.h"
#include "sources/common/KRVAgent.h"
#include "sources/common/Util.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The settings of one configured agent, as the configuration file gives them.
struct KRVAgent_Settings_s {
    std::string name;
    int type;
    std::string program;
    std::string host;
    int port; // the configured port; a program agent (type 1) picks its own at every start
};

class KRVAgents {
public:
    KRVAgents(Exec_Status_s* status, const char* configurationPath);
    virtual ~KRVAgents();
    KRVAgents(const KRVAgents&) = delete;
    KRVAgents& operator=(const KRVAgents&) = delete;

    // Stores a new agent under its name (replacing one of the same name).
    void add(const std::string& name, int type, const std::string& program, const std::string& host,
             int port);
    // Drops every agent; their run mutexes are closed without a release.
    void clear();
    // Makes the table hold exactly these agents. An agent that is not named in
    // renew and whose settings are unchanged keeps its object, and with it its
    // running program and its run mutex; the others get new objects and the old
    // ones are dropped as clear() drops them.
    void assign(const std::vector<KRVAgent_Settings_s>& agents,
                const std::vector<std::string>& renew);
    // Null when no agent has that name.
    std::shared_ptr<KRVAgent> find(const std::string& name);
    // Starts the agents in the byte order of their names while every start so
    // far has succeeded; true when all started. Holds the table exclusively.
    bool startAll();
    // Restarts one agent (reported, retCode 5, when the name is unknown).
    bool startAgent(const std::string& name);
    // Stops one agent (reported, retCode 8, when the name is unknown).
    bool stopAgent(const std::string& name);

    size_t size();
    int64_t getStartAgentTimeout() const { return startAgentTimeout_.load(); }
    void setStartAgentTimeout(int64_t seconds) { startAgentTimeout_.store(seconds); }
    const char* getConfigurationPath() const { return configurationPath_.c_str(); }
    Exec_Status_s* getStatus() const { return status_; }

protected:
    const std::string configurationPath_;
    std::map<std::string, std::shared_ptr<KRVAgent>> agents_;
    platform::RwLock tableLock_;
    Exec_Status_s* status_;
    std::atomic<int64_t> startAgentTimeout_{0}; // seconds
};
