// The fingerprint agent's parameters: what it reads from the service program's
// configuration file "vantrel_orvask_service.ini" (which it never writes), found
// in the agent's own directory. Port and host_name come from the agent's section
// "nitgen", root_path and logOn from the service's main section (the file name
// up to its first '.'). The agent listens with one HTTP entry whose site "/" is
// rooted at root_path, without a default page; its preview files go to
// root_path + "temp/", which the service program serves and cleans. Its
// listener serves the service program, never a web page: a request that names
// an origin is refused.
//
// The document, the protocol list and the HTTP parameters are built once by load
// and stay unchanged while the listener and its connections use them, so
// connection threads read every field without a lock.
#pragma once

#include "sources/common/Util.h"
#include "sources/ini/Ini.h"
#include "zvn/HttpParms.h"
#include "zvn/logical_protocols.h"

#include <cstdint>
#include <string>

class KRVParms {
public:
    // The file and the agent's section; reports go to status. Nothing is read yet.
    KRVParms(const char* fileName, const char* sectionName, Exec_Status_s* status);
    ~KRVParms();
    KRVParms(const KRVParms&) = delete;
    KRVParms& operator=(const KRVParms&) = delete;

    // Reads the file and builds the listener's protocol list. False when the file
    // cannot be read, or when root_path is empty: an agent without a document
    // root refuses to start rather than serve the whole file system.
    bool load();

    // The value trimmed of blanks; empty when the section or the key is absent.
    std::string getValue(const std::string& section, const std::string& key) const;
    // 0 for an empty value, else the number its leading digits make (0 when it
    // does not start with one).
    int getIntValue(const std::string& section, const std::string& key) const;
    // As getValue; an empty value is reported missing (and still returned).
    std::string getRequiredValue(const std::string& section, const std::string& key);

    const std::string sectionName; // "nitgen"
    const std::string fileName;    // "vantrel_orvask_service.ini"
    Exec_Status_s* status;         // not owned
    Ini_File_t document;
    Logical_Protocols_Parms protocols; // the listener's chain: one HTTP entry
    HTTP_Parms httpParms;
    std::string hostName;
    std::string rootPath;      // ends in '/' once loaded
    std::string tempDirectory; // rootPath + "temp/"
    int32_t port = 0;
    // The service program reaches an agent of type 1 or 2 at localhost: then
    // the agent listens on the loopback address alone. Only a type-3 agent,
    // which the service reaches by its address, listens on every address.
    bool loopbackOnly = true;
};
