#include "sources/vantrel_orvask_service/KRVSvcParms.h"

#include "zvn/trace_log.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kContentTypes = "ContentTypes";

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    return Ini_Name_Less_t::compare(a, b) == 0;
}

bool holdsLineBreak(const char* text) {
    return text && (std::strchr(text, '\r') || std::strchr(text, '\n'));
}

// The members of a JSON section (none when it is not an object).
const cJSON* firstMember(const cJSON* section) {
    return cJSON_IsObject(section) ? section->child : nullptr;
}

const char* memberName(const cJSON* item) {
    return item->string ? item->string : "";
}

} // namespace

KRVSvcParms::KRVSvcParms(const char* mainSectionName, const char* filePath, Exec_Status_s* status)
    : KRVAgents(status, filePath), mainSection(mainSectionName ? mainSectionName : "") {
    {
        std::lock_guard<platform::RwLock> g(lock);
        load();
    }
    if (loaded.load()) {
        listenerProtocols.add(new Logical_Protocol_Parm(PROTOCOL_HTTP, &httpParms));
        agentProtocols.add(new Logical_Protocol_Parm(PROTOCOL_WEBSOCKET, &httpParms));
    }
}

KRVSvcParms::~KRVSvcParms() = default;

std::string KRVSvcParms::trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

int KRVSvcParms::toInt(const std::string& text) {
    if (text.empty())
        return 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

std::string KRVSvcParms::getValue(const std::string& section, const std::string& key) const {
    return trim(ini.getKeyValue(section, key));
}

int KRVSvcParms::getIntValue(const std::string& section, const std::string& key) const {
    return toInt(getValue(section, key));
}

std::string KRVSvcParms::getRequiredValue(const std::string& section, const std::string& key) {
    std::string v = getValue(section, key);
    if (v.empty()) {
        logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "The value '%s' from section '%s' is missing", key.c_str(), section.c_str());
        loaded.store(false);
    }
    return v;
}

int KRVSvcParms::getRequiredIntValue(const std::string& section, const std::string& key) {
    return toInt(getRequiredValue(section, key));
}

void KRVSvcParms::readDocument(const Ini_File_t& doc, Readings_s& r) {
    auto value = [&](const std::string& section, const char* key) {
        return trim(doc.getKeyValue(section, key));
    };
    auto required = [&](const std::string& section, const char* key) {
        std::string v = value(section, key);
        if (v.empty()) {
            logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                     "The value '%s' from section '%s' is missing", key, section.c_str());
            r.ok = false;
        }
        return v;
    };

    // Every missing key is reported, each once, before the load fails.
    r.hostName = required(mainSection, "host_name");
    r.rootPath = required(mainSection, "root_path");
    r.charset = required(mainSection, "charset");
    r.logOn = toInt(value(mainSection, "logOn"));
    r.port = toInt(required(mainSection, "port"));
    r.timeout = toInt(required(mainSection, "timeout"));
    r.pollingTimeout = toInt(required(mainSection, "polling_timeout"));
    r.garbageTimeout = toInt(required(mainSection, "garbage_timeout"));
    r.startAgentTimeout = toInt(required(mainSection, "start_agent_timeout"));
    r.tempFilesTimeout = toInt(required(mainSection, "temp_files_timeout"));

    for (const Ini_Section_t* section : doc.getSections()) {
        if (!r.ok)
            break;
        const std::string name = section->getSectionName();
        if (name == kContentTypes) {
            for (const Ini_Key_t* key : section->getKeys())
                r.contentTypes.emplace_back(key->getKeyName(), trim(key->getValue()));
            continue;
        }
        if (sameNameIgnoringCase(name, mainSection))
            continue;
        int type = toInt(required(name, "type"));
        switch (type) {
        case AGENT_TYPE_PROGRAM: {
            std::string program = required(name, "program");
            r.agents.push_back({name, type, program, "localhost", 0});
            break;
        }
        case AGENT_TYPE_SERVICE: {
            int port = toInt(required(name, "port"));
            std::string program = required(name, "program");
            r.agents.push_back({name, type, program, "localhost", port});
            break;
        }
        case AGENT_TYPE_REMOTE: {
            int port = toInt(required(name, "port"));
            std::string address = required(name, "ipAddress");
            r.agents.push_back({name, type, std::string(), address, port});
            break;
        }
        default:
            logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                     "invalid type in section : '%s'", name.c_str());
            break;
        }
    }
}

void KRVSvcParms::apply(const Readings_s& r, const std::vector<std::string>& renew) {
    hostName = r.hostName;
    charset = r.charset;
    if (r.logOn != 0) {
        zvn_trace_flag.store(1);
        zvn_trace_data_flag.store(1);
    }
    port.store(r.port);
    timeout.store(r.timeout);
    pollingTimeout.store(r.pollingTimeout);
    garbageTimeout.store(r.garbageTimeout);
    setStartAgentTimeout(r.startAgentTimeout);
    tempFilesTimeout.store(r.tempFilesTimeout);

    httpParms.hostName = r.hostName;
    // A second registration of "/" (a reload) stays apart: the first one serves
    // until the program starts again.
    HTTP_Site* site = httpParms.sites.addSite("/", r.rootPath, "", nullptr);
    site->addDynamicRequest("/ajax", "*");
    site->defaultPage = "index.html";

    std::string root = r.rootPath;
    if (root.empty() || root.back() != '/')
        root += '/';
    rootPath = root;
    tempDirectory = root + "temp/";
    httpParms.charset = r.charset;

    for (const auto& [extension, type] : r.contentTypes)
        httpParms.contentTypes.add(extension, type);

    // Agents whose settings did not change keep running with their run mutexes.
    std::vector<KRVAgent_Settings_s> agents;
    for (const Agent_Entry_s& a : r.agents)
        agents.push_back({a.name, a.type, a.program, a.host, a.port});
    assign(agents, renew);
}

bool KRVSvcParms::load() {
    clear();
    bool opened = ini.loadFromFile(getConfigurationPath());
    loaded.store(opened);
    if (!opened) {
        logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0, "error on load file: '%s'",
                 getConfigurationPath());
        return false;
    }
    Readings_s r;
    readDocument(ini, r);
    apply(r, {});
    loaded.store(r.ok);
    return r.ok;
}

bool KRVSvcParms::writeFile(const std::string& bytes) {
    // Written beside the file and renamed over it: a reader, or the next start,
    // finds the old file or the new one, never a part of it.
    const std::string path = getConfigurationPath();
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (ok && ::fchmod(fd, mode) != 0)
        ok = false;
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool KRVSvcParms::update(const cJSON* parameters) {
    std::lock_guard<platform::RwLock> g(lock);
    const cJSON* sections = cJSON_IsObject(parameters) ? parameters->child : nullptr;

    // A line break in a value would start a new line, and so a new section or
    // key, in the rewritten file.
    for (const cJSON* s = sections; s; s = s->next)
        for (const cJSON* k = firstMember(s); k; k = k->next)
            if (cJSON_IsString(k) && holdsLineBreak(k->valuestring)) {
                logEvent(status_, __FILE__, __LINE__, 1, 5, nullptr, 0,
                         "Invalid parameters, the value of key '%s' in section '%s' holds a "
                         "line break",
                         memberName(k), memberName(s));
                return false;
            }

    bool changed = false;
    std::vector<std::string> agentsToStop;
    for (const cJSON* s = sections; s; s = s->next) {
        const Ini_Section_t* section = ini.getSection(memberName(s));
        if (!section) {
            // A new section with something to write is saved; there is no
            // agent of it to stop.
            for (const cJSON* k = firstMember(s); k; k = k->next)
                if (cJSON_IsString(k) || cJSON_IsNumber(k))
                    changed = true;
            continue;
        }
        bool sectionChanged = false;
        for (const cJSON* k = firstMember(s); k && !sectionChanged; k = k->next) {
            const Ini_Key_t* key = section->getKey(memberName(k));
            std::string current = key ? trim(key->getValue()) : std::string();
            if (current.empty())
                sectionChanged = true;
            else if (cJSON_IsString(k))
                sectionChanged = current != k->valuestring;
            else if (cJSON_IsNumber(k))
                sectionChanged = !isIntegerText(current.c_str()) || toInt(current) != k->valueint;
        }
        for (const Ini_Key_t* key : section->getKeys()) {
            if (sectionChanged)
                break;
            // cJSON matches member names without regard to case.
            if (!cJSON_GetObjectItem(s, key->getKeyName().c_str()))
                sectionChanged = true;
        }
        if (!sectionChanged)
            continue;
        changed = true;
        const std::string name = memberName(s);
        if (!sameNameIgnoringCase(name, mainSection) && name != kContentTypes)
            agentsToStop.push_back(section->getSectionName());
    }
    if (!changed)
        return true;

    // The new document, from the JSON alone, in the file's own order.
    Ini_File_t rebuilt;
    for (const cJSON* s = sections; s; s = s->next)
        for (const cJSON* k = firstMember(s); k; k = k->next) {
            if (cJSON_IsString(k))
                rebuilt.setKeyValue(memberName(s), memberName(k), k->valuestring);
            else if (cJSON_IsNumber(k))
                rebuilt.setKeyValue(memberName(s), memberName(k), std::to_string(k->valueint));
        }
    std::ostringstream out;
    rebuilt.saveToStream(out);
    const std::string bytes = out.str();

    // Checked as the next load will read it, before anything is stopped or saved.
    Ini_File_t readBack;
    {
        std::istringstream in(bytes);
        readBack.loadFromStream(in);
    }
    Readings_s r;
    readDocument(readBack, r);
    if (!r.ok)
        return false;

    for (const std::string& name : agentsToStop)
        stopAgent(name);

    if (!writeFile(bytes)) {
        logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0, "error on save file: '%s'",
                 getConfigurationPath());
        return false;
    }
    {
        std::istringstream in(bytes);
        ini.loadFromStream(in);
    }
    apply(r, agentsToStop);
    loaded.store(true);
    return true;
}

cJSON* KRVSvcParms::getSectionsJSON() {
    cJSON* result = cJSON_CreateObject();
    std::shared_lock<platform::RwLock> g(lock);
    if (!loaded.load())
        return result;
    for (const Ini_Section_t* section : ini.getSections()) {
        cJSON* keys = cJSON_CreateObject();
        for (const Ini_Key_t* key : section->getKeys())
            cJSON_AddItemToObject(keys, key->getKeyName().c_str(),
                                  cJSON_CreateString(trim(key->getValue()).c_str()));
        cJSON_AddItemToObject(result, section->getSectionName().c_str(), keys);
    }
    return result;
}

cJSON* KRVSvcParms::getAgentsJSON() {
    cJSON* result = cJSON_CreateObject();
    std::shared_lock<platform::RwLock> g(lock);
    if (!loaded.load())
        return result;
    for (const Ini_Section_t* section : ini.getSections()) {
        const std::string name = section->getSectionName();
        if (getIntValue(name, "type") != AGENT_TYPE_PROGRAM)
            continue;
        cJSON* agent = cJSON_CreateObject();
        cJSON_AddNumberToObject(agent, "group", getIntValue(name, "group"));
        cJSON_AddStringToObject(agent, "displayName", getValue(name, "displayName").c_str());
        cJSON_AddItemToObject(result, name.c_str(), agent);
    }
    return result;
}
