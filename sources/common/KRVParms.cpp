/*
 * Loads the fingerprint agent's settings from the service's ini file and turns them into the
 * listener's HTTP set-up. load drives the work: it reads the document, takes fields through the
 * trimming getters, checks the root and the temp folder, and only then fills the HTTP parameters
 * and the protocol list. When it returns false, fields such as port and hostName may already be
 * set, but no HTTP entry has been added.
 */
#include "sources/common/KRVParms.h"

#include "sources/common/KRVAgent.h"
#include "zvn/trace_log.h"

#include <climits>
#include <cstdlib>

KRVParms::KRVParms(const char* fileName_, const char* sectionName_, Exec_Status_s* status_)
    : sectionName(sectionName_ ? sectionName_ : ""), fileName(fileName_ ? fileName_ : ""),
      status(status_) {}

KRVParms::~KRVParms() = default;

std::string KRVParms::getValue(const std::string& section, const std::string& key) const {
    std::string value = document.getKeyValue(section, key);
    Ini_File_t::trim(value, " ");
    return value;
}

int KRVParms::getIntValue(const std::string& section, const std::string& key) const {
    const std::string value = getValue(section, key);
    if (value.empty())
        return 0;
    const long number = std::strtol(value.c_str(), nullptr, 10);
    // Clamped because long can be wider than int: "99999999999" becomes 2147483647 instead of some
    // unrelated number.
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

std::string KRVParms::getRequiredValue(const std::string& section, const std::string& key) {
    std::string value = getValue(section, key);
    if (value.empty())
        logEvent(status, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "The value '%s' from section '%s' is missing", key.c_str(), section.c_str());
    return value;
}

bool KRVParms::load() {
    if (!document.loadFromFile(fileName, false)) {
        logEvent(status, __FILE__, __LINE__, 1, -1, nullptr, 0, "error on load file: %s",
                 fileName.c_str());
        return false;
    }
    // The service's main section: the file name up to its first '.'.
    const std::string mainSection = fileName.substr(0, fileName.find('.'));

    port = getIntValue(sectionName, "port");
    // A missing type reads as 0, so the agent then stays on the loopback address.
    loopbackOnly = getIntValue(sectionName, "type") != AGENT_TYPE_REMOTE;
    hostName = getRequiredValue(sectionName, "host_name");
    const std::string root = getValue(mainSection, "root_path");
    // This only switches tracing on; a zero or missing logOn leaves both flags as they were.
    if (getIntValue(mainSection, "logOn") != 0) {
        zvn_trace_flag.store(1);
        zvn_trace_data_flag.store(1);
    }
    logEvent(status, __FILE__, __LINE__, 0, 0, nullptr, 0, "host_name: %s, root_path: %s",
             hostName.c_str(), root.c_str());
    // Without a document root the agent would serve the whole file system as "/".
    if (root.empty()) {
        logEvent(status, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "The value '%s' from section '%s' is missing", "root_path", mainSection.c_str());
        return false;
    }
    rootPath = root;
    // back() needs the non-empty root ensured above. A root of "/srv/app" becomes "/srv/app/", and
    // the temp folder "/srv/app/temp/".
    if (rootPath.back() != '/')
        rootPath += '/';
    tempDirectory = rootPath + "temp/";
    // The preview images: a folder that only this user can list.
    if (!makePrivateFolder(status, tempDirectory))
        return false;

    httpParms.hostName = hostName;
    httpParms.refuseOrigin = true;
    httpParms.sites.addSite("/", rootPath, "", nullptr);
    // httpParms is passed by address, so its fields are completed before the list gets it.
    protocols.addHTTP(&httpParms);
    return true;
}
