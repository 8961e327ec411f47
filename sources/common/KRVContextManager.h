// The fingerprint agent's listener: a context manager whose every accepted
// connection gets a FingerprintCtx, whatever kind is asked for. The parameters
// (root_path for the preview files, the listener's protocol list) are the
// agent's and outlive the manager.
#pragma once

#include "zvn/context_manager.h"

class KRVParms;
class Message_Pool_t;
class Handle_Pool_t;

class KRVContextManager : public Context_Manager_t {
public:
    KRVContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
        : Context_Manager_t(messagePool, handlePool) {}
    ~KRVContextManager() override;
};

class KRVContextManagerChild : public KRVContextManager {
public:
    KRVContextManagerChild(Message_Pool_t* messagePool, Handle_Pool_t* handlePool, KRVParms* parms)
        : KRVContextManager(messagePool, handlePool), parms(parms) {}
    ~KRVContextManagerChild() override;

    // A new FingerprintCtx for this manager, whatever the kind.
    Context_t* createContext(uint8_t kind) override;

    KRVParms* parms; // not owned
};
