#include "sources/common/KRVContextManager.h"

#include "sources/common/KRVParms.h"
#include "sources/fingerprint/FingerprintCtx.h"

KRVContextManager::~KRVContextManager() = default;

KRVContextManagerChild::~KRVContextManagerChild() {
    // The contexts refer to this manager: they go while it is still whole.
    stop();
}

Context_t* KRVContextManagerChild::createContext(uint8_t) {
    return new FingerprintCtx(this);
}
