// The service program's configuration: the file "vantrel_orvask_service.ini"
// next to the program. It is read into the HTTP server parameters, the two
// protocol lists (browser listener, connections to agents), the program's
// time values and the agent table (the configuration is also the table of
// agents), and serves the browser's configuration requests: the whole file as
// JSON, the list of program agents, and an update that rewrites and reloads it.
//
// The file has three kinds of section: the main one (named after the program,
// found without regard to case), "ContentTypes" (exactly so: extension = MIME
// type) and one section per agent, named after the agent.
//
// Every load and every update checks the file as the program will use it:
// names the file can hold as they stand, main-section values within their
// bounds, a document root that exists, agent programs named by a bare file
// name (an update may only bring in one that is beside the service program).
// A refused update leaves the file and the running configuration as they were.
//
// The fields that other objects read while a browser's update may reload the
// configuration are atomic or swapped whole, so a reader sees the old value or
// the new one. The document itself is guarded by the configuration lock.
#pragma once

#include "platform/sync.h"
#include "sources/common/KRVAgents.h"
#include "sources/common/Util.h"
#include "sources/ini/Ini.h"
#include "zvn/HttpParms.h"
#include "zvn/logical_protocols.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct cJSON;

class KRVSvcParms : public KRVAgents {
public:
    // Loads the file at once; the caller tests loaded.
    KRVSvcParms(const char* mainSectionName, const char* filePath, Exec_Status_s* status);
    ~KRVSvcParms() override;

    // Reads the file again; the caller holds the configuration lock exclusively.
    bool load();
    // Rewrites the file from the browser's "parameters" object ({section: {key:
    // text or number}}) when it differs from the file, stopping the agents whose
    // sections changed, and reloads. True also when nothing changed; on false
    // the status record holds the report, and the file and the configuration
    // are as they were.
    bool update(const cJSON* parameters);
    // {section: {key: "value"}}, every section and key of the file, values
    // trimmed; empty while not loaded. The caller owns the object.
    cJSON* getSectionsJSON();
    // {section: {"group": n, "displayName": "..."}} for every section whose
    // "type" is 1; empty while not loaded. The caller owns the object.
    cJSON* getAgentsJSON();

    // Readers of the document (the caller holds the configuration lock).
    std::string getValue(const std::string& section, const std::string& key) const;
    int getIntValue(const std::string& section, const std::string& key) const;
    // An empty value is reported missing and clears loaded.
    std::string getRequiredValue(const std::string& section, const std::string& key);
    int getRequiredIntValue(const std::string& section, const std::string& key);

    // Without leading and trailing blanks (' ' only).
    static std::string trim(const std::string& text);
    // The integer at the start of the text (0 when there is none), clamped to int.
    static int toInt(const std::string& text);

    Ini_File_t ini;
    std::atomic<bool> loaded{false};
    const std::string mainSection;
    platform::RwLock lock; // the configuration lock
    Logical_Protocols_Parms listenerProtocols;
    Logical_Protocols_Parms agentProtocols;
    HTTP_Parms httpParms;
    std::atomic<int32_t> port{0};
    std::atomic<int64_t> pollingTimeout{0}; // seconds, each
    std::atomic<int64_t> timeout{0};
    std::atomic<int64_t> garbageTimeout{0};
    std::atomic<int64_t> tempFilesTimeout{0};
    HTTP_Parm_Text_t hostName;
    HTTP_Parm_Text_t rootPath; // ends in '/'
    HTTP_Parm_Text_t tempDirectory;
    HTTP_Parm_Text_t charset;

private:
    // Reports each line that the last load passed over without using it.
    void warnIgnoredLines();
    struct Agent_Entry_s {
        std::string name;
        int type;
        std::string program;
        std::string host;
        int port;
    };
    // What one reading of a document found.
    struct Readings_s {
        bool ok = true;
        std::string hostName, rootPath, charset;
        int logOn = 0, port = 0, timeout = 0, pollingTimeout = 0, garbageTimeout = 0,
            startAgentTimeout = 0, tempFilesTimeout = 0;
        std::vector<std::pair<std::string, std::string>> contentTypes;
        std::vector<Agent_Entry_s> agents;
    };

    class DocumentReader;

    // Reads and checks a document, reporting every missing or invalid value,
    // invalid name and invalid type into the status record; touches nothing of
    // the live configuration. current is the document that an update replaces
    // (null for a load): an agent program that it did not hold must be there.
    void readDocument(const Ini_File_t& doc, Readings_s& out, const Ini_File_t* current = nullptr);
    // Makes the readings the live configuration. The agent table is rebuilt;
    // agents of unchanged sections keep running (those named in renew, the
    // changed ones, get new objects).
    void apply(const Readings_s& readings, const std::vector<std::string>& renew);
};
