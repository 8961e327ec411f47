#include "sources/common/KRVAgents.h"

namespace {

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(platform::RwLock& l) : l_(l) { l_.lock(); }
    ~ExclusiveGuard() { l_.unlock(); }

private:
    platform::RwLock& l_;
};

class SharedGuard {
public:
    explicit SharedGuard(platform::RwLock& l) : l_(l) { l_.lock_shared(); }
    ~SharedGuard() { l_.unlock_shared(); }

private:
    platform::RwLock& l_;
};

} // namespace

KRVAgents::KRVAgents(Exec_Status_s* status, const char* configurationPath)
    : configurationPath_(configurationPath ? configurationPath : ""), status_(status) {}

KRVAgents::~KRVAgents() {
    clear();
}

void KRVAgents::add(const std::string& name, int type, const std::string& program,
                    const std::string& host, int port) {
    auto agent = std::make_shared<KRVAgent>(name, type, program, host, port);
    ExclusiveGuard g(tableLock_);
    agents_[name] = std::move(agent);
}

void KRVAgents::clear() {
    std::map<std::string, std::shared_ptr<KRVAgent>> old;
    {
        ExclusiveGuard g(tableLock_);
        old.swap(agents_);
    }
    // Agents that nobody else holds go here, outside the table lock.
}

std::shared_ptr<KRVAgent> KRVAgents::find(const std::string& name) {
    SharedGuard g(tableLock_);
    auto it = agents_.find(name);
    return it == agents_.end() ? nullptr : it->second;
}

size_t KRVAgents::size() {
    SharedGuard g(tableLock_);
    return agents_.size();
}

bool KRVAgents::startAll() {
    ExclusiveGuard g(tableLock_);
    for (auto& [name, agent] : agents_)
        if (!agent->start(status_, configurationPath_.c_str(), startAgentTimeout_.load()))
            return false;
    return true;
}

bool KRVAgents::startAgent(const std::string& name) {
    SharedGuard g(tableLock_);
    auto it = agents_.find(name);
    if (it == agents_.end()) {
        logEvent(status_, __FILE__, __LINE__, 1, 5, nullptr, 0,
                 "Invalid parameters, the agent %s doesn't exists", name.c_str());
        return false;
    }
    return it->second->restart(status_, configurationPath_.c_str(), startAgentTimeout_.load());
}

bool KRVAgents::stopAgent(const std::string& name) {
    ExclusiveGuard g(tableLock_);
    auto it = agents_.find(name);
    if (it == agents_.end()) {
        logEvent(status_, __FILE__, __LINE__, 1, 8, nullptr, 0,
                 "Invalid parameters, the agent %s doesn't exists", name.c_str());
        return false;
    }
    return it->second->stop(status_);
}
