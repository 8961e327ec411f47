/*
 * Keeps the agents in a map behind one reader-writer lock and passes start, restart and stop on to
 * them while holding it, so an agent's start-up wait also holds back writers of the table. Those
 * calls share one status object and one timeout. The timeout begins at 0, with which a launched
 * agent counts as timed out, so it must be set before the first start.
 */
#include "sources/common/KRVAgents.h"

#include <algorithm>

#include <mutex>
#include <shared_mutex>

KRVAgents::KRVAgents(Exec_Status_s* status, const char* configurationPath)
    : configurationPath_(configurationPath ? configurationPath : ""), status_(status) {}

KRVAgents::~KRVAgents() {
    clear();
}

void KRVAgents::add(const std::string& name, int type, const std::string& program,
                    const std::string& host, int port) {
    auto agent = std::make_shared<KRVAgent>(name, type, program, host, port);
    std::lock_guard<platform::RwLock> g(tableLock_);
    agents_[name] = std::move(agent);
}

void KRVAgents::clear() {
    // Declared outside the block so that it outlives the lock guard: an agent's destructor closes
    // its run mutex, and that must not hold up the table.
    std::map<std::string, std::shared_ptr<KRVAgent>> old;
    {
        std::lock_guard<platform::RwLock> g(tableLock_);
        old.swap(agents_);
    }
    // Agents that nobody else holds go here, outside the table lock.
}

void KRVAgents::assign(const std::vector<KRVAgent_Settings_s>& agents,
                       const std::vector<std::string>& renew) {
    std::map<std::string, std::shared_ptr<KRVAgent>> old;
    {
        std::lock_guard<platform::RwLock> g(tableLock_);
        old.swap(agents_);
        for (const KRVAgent_Settings_s& a : agents) {
            auto it = old.find(a.name);
            const bool renewed = std::find(renew.begin(), renew.end(), a.name) != renew.end();
            if (it != old.end() && !renewed &&
                it->second->sameSettings(a.type, a.program, a.host, a.port)) {
                // Copied, not moved, so a name listed twice still finds its old agent the second
                // time.
                agents_[a.name] = it->second;
                continue;
            }
            agents_[a.name] = std::make_shared<KRVAgent>(a.name, a.type, a.program, a.host, a.port);
        }
    }
    // Dropped agents that nobody else holds go here, outside the table lock.
}

std::shared_ptr<KRVAgent> KRVAgents::find(const std::string& name) {
    std::shared_lock<platform::RwLock> g(tableLock_);
    auto it = agents_.find(name);
    return it == agents_.end() ? nullptr : it->second;
}

size_t KRVAgents::size() {
    std::shared_lock<platform::RwLock> g(tableLock_);
    return agents_.size();
}

bool KRVAgents::startAll() {
    std::lock_guard<platform::RwLock> g(tableLock_);
    // With agents a, b and c, a failure of b leaves a started and c untried.
    for (auto& [name, agent] : agents_)
        if (!agent->start(status_, configurationPath_.c_str(), startAgentTimeout_.load()))
            return false;
    return true;
}

bool KRVAgents::startAgent(const std::string& name) {
    // Shared is enough: the map is only read, and the agent's own lock puts restarts of one agent
    // in sequence.
    std::shared_lock<platform::RwLock> g(tableLock_);
    auto it = agents_.find(name);
    if (it == agents_.end()) {
        logEvent(status_, __FILE__, __LINE__, 1, 5, nullptr, 0,
                 "Invalid parameters, the agent %s doesn't exists", name.c_str());
        return false;
    }
    return it->second->restart(status_, configurationPath_.c_str(), startAgentTimeout_.load());
}

bool KRVAgents::stopAgent(const std::string& name) {
    // Exclusive, so a stop waits until startAgent calls in progress, for whichever agent, have
    // returned.
    std::lock_guard<platform::RwLock> g(tableLock_);
    auto it = agents_.find(name);
    if (it == agents_.end()) {
        logEvent(status_, __FILE__, __LINE__, 1, 8, nullptr, 0,
                 "Invalid parameters, the agent %s doesn't exists", name.c_str());
        return false;
    }
    return it->second->stop(status_);
}
