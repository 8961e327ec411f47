#include "sources/vantrel_orvask_service/KRVSvcParms.h"

#include "platform/files.h"
#include "platform/process.h"
#include "zvn/trace_log.h"

#include <cjson/cJSON.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

namespace {

const char* const kContentTypes = "ContentTypes";

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    return Ini_Name_Less_t::compare(a, b) == 0;
}

bool holdsLineBreak(const char* text) {
    return text && (std::strchr(text, '\r') || std::strchr(text, '\n'));
}

bool holdsControlCharacter(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Bounds of the main section's numbers. The time values are seconds.
constexpr long long kMaxPort = 65535;
constexpr long long kMaxSessionTimeout = 7 * 24 * 3600;
constexpr long long kMaxPollingTimeout = 600;
constexpr long long kMaxGarbageTimeout = 24 * 3600;
constexpr long long kMaxStartAgentTimeout = 3600;
constexpr long long kMaxTempFilesTimeout = 365 * 24 * 3600;
// host_name and charset go into the heads of every answer.
constexpr size_t kMaxHostName = 255;
constexpr size_t kMaxCharset = 64;
constexpr size_t kMaxAddress = 255;

// Decimal digits only, within [low, high].
bool numberWithin(const std::string& text, long long low, long long high) {
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return v >= low && v <= high;
}

// Printable ASCII (blanks included unless refused), at most max bytes, none
// of the refused characters.
bool printableText(const std::string& text, size_t max, const char* refused = "") {
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (c < 0x20 || c > 0x7E || std::strchr(refused, c) != nullptr)
            return false;
    return true;
}

// A section or key name that the file can hold as it is: no line break, no
// NUL and none of the characters that end a name or start a section or a
// comment in the file.
bool validName(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (c == '\r' || c == '\n' || c == '\0' || c == '=' || c == '[' || c == ']' || c == ';')
            return false;
    return true;
}

// An agent program is named by a bare file name: no folder, nothing that
// climbs out of the service program's own.
bool validProgramName(const std::string& program) {
    if (program.empty() || program == "." || program.find("..") != std::string::npos)
        return false;
    for (char c : program)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

// A document root that would serve the whole file system, by any spelling
// (links and ".." resolved as far as the path exists).
bool atFileSystemRoot(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const std::filesystem::path absolute = std::filesystem::absolute(resolved, ec);
    return !ec && absolute == absolute.root_path();
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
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
    // The temporary files of rewrites that a killed process left behind.
    platform::remove_abandoned_rewrites(getConfigurationPath());
    {
        std::lock_guard<platform::RwLock> g(lock);
        load();
    }
    if (loaded.load()) {
        listenerProtocols.addHTTP(&httpParms);
        agentProtocols.addWebSocket(&httpParms);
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

// One reading of a document: every missing or invalid value, invalid name and
// invalid type is reported into the status record; a missing or invalid value
// or name fails the reading.
//
// A stored file is read as it is written: a number is what atoi makes of it,
// and one outside the bounds that an update must keep (0 included, which has a
// meaning for the time values) is loaded with a warning in the event log. Only
// what is unsafe fails a load: a document root at the file system's root, a
// text that cannot go into a head, a program that is not a bare file name, a
// name that the file cannot hold. An update (current: the document it
// replaces) must keep every bound for each value that it changes.
class KRVSvcParms::DocumentReader {
public:
    DocumentReader(Exec_Status_s* status, const std::string& mainSection, const Ini_File_t& doc,
                   Readings_s& r, const Ini_File_t* current)
        : status_(status), mainSection_(mainSection), doc_(doc), r_(r), current_(current) {}

    // The main section's values; every missing key is reported, each once.
    void readMainSection() {
        r_.hostName = required(mainSection_, "host_name");
        r_.rootPath = required(mainSection_, "root_path");
        r_.charset = required(mainSection_, "charset");
        r_.logOn = toInt(value(mainSection_, "logOn"));
        const std::string port = required(mainSection_, "port");
        const std::string timeout = required(mainSection_, "timeout");
        const std::string pollingTimeout = required(mainSection_, "polling_timeout");
        const std::string garbageTimeout = required(mainSection_, "garbage_timeout");
        const std::string startAgentTimeout = required(mainSection_, "start_agent_timeout");
        const std::string tempFilesTimeout = required(mainSection_, "temp_files_timeout");
        r_.port = toInt(port);
        r_.timeout = toInt(timeout);
        r_.pollingTimeout = toInt(pollingTimeout);
        r_.garbageTimeout = toInt(garbageTimeout);
        r_.startAgentTimeout = toInt(startAgentTimeout);
        r_.tempFilesTimeout = toInt(tempFilesTimeout);

        // The values present are checked as the program will use them.
        if (!r_.hostName.empty() && !printableText(r_.hostName, kMaxHostName))
            invalid(mainSection_, "host_name",
                    "it must be a printable text of at most 255 characters");
        checkRootPath(r_.rootPath);
        if (!r_.charset.empty() && !printableText(r_.charset, kMaxCharset, " \"\\;,"))
            invalid(mainSection_, "charset", "it must be a charset name of at most 64 characters");
        checkNumber(mainSection_, "port", port, 1, kMaxPort);
        checkNumber(mainSection_, "timeout", timeout, 1, kMaxSessionTimeout);
        checkNumber(mainSection_, "polling_timeout", pollingTimeout, 1, kMaxPollingTimeout);
        checkNumber(mainSection_, "garbage_timeout", garbageTimeout, 1, kMaxGarbageTimeout);
        checkNumber(mainSection_, "start_agent_timeout", startAgentTimeout, 1,
                    kMaxStartAgentTimeout);
        checkNumber(mainSection_, "temp_files_timeout", tempFilesTimeout, 0, kMaxTempFilesTimeout);
    }

    // Names and values that the file could not hold as they are.
    void checkNames() {
        for (const auto& section : doc_.getSections()) {
            const std::string name = section->getSectionName();
            if (!validName(name)) {
                logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                         "invalid name of section : '%s'", name.c_str());
                r_.ok = false;
                continue;
            }
            for (const auto& key : section->getKeys()) {
                if (!validName(key->getKeyName())) {
                    logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                             "invalid name of key '%s' in section '%s'", key->getKeyName().c_str(),
                             name.c_str());
                    r_.ok = false;
                } else if (key->getValue().find('\0') != std::string::npos) {
                    invalid(name, key->getKeyName().c_str(), "it holds a NUL character");
                }
            }
        }
    }

    // The content types and the agents, in document order, while the reading holds.
    void readSections() {
        for (const auto& section : doc_.getSections()) {
            if (!r_.ok)
                break;
            const std::string name = section->getSectionName();
            if (name == kContentTypes)
                readContentTypes(*section);
            else if (!sameNameIgnoringCase(name, mainSection_))
                readAgent(name);
        }
    }

private:
    std::string value(const std::string& section, const char* key) const {
        return trim(doc_.getKeyValue(section, key));
    }

    // A value that is there but cannot be used as it stands fails the reading.
    void invalid(const std::string& section, const char* key, const char* rule) {
        logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                 "The value '%s' from section '%s' is invalid, %s", key, section.c_str(), rule);
        r_.ok = false;
    }

    // Whether the value must keep the update's bounds: an update changes it.
    bool bounded(const std::string& section, const char* key, const std::string& text) const {
        return current_ != nullptr && trim(current_->getKeyValue(section, key)) != text;
    }

    void checkNumber(const std::string& section, const char* key, const std::string& text,
                     long long low, long long high) {
        if (text.empty() || numberWithin(text, low, high))
            return;
        if (bounded(section, key, text)) {
            char rule[96];
            std::snprintf(rule, sizeof rule, "it must be a number from %lld to %lld", low, high);
            invalid(section, key, rule);
            return;
        }
        logEvent(&warning_, __FILE__, __LINE__, 1, 0, nullptr, 0,
                 "The value '%s' from section '%s' is not a number from %lld to %lld, it is read "
                 "as %d",
                 key, section.c_str(), low, high, toInt(text));
    }

    // The document root never serves the whole file system; a folder that is
    // not there serves nothing.
    void checkRootPath(const std::string& path) {
        if (path.empty())
            return;
        const char* const rule = "it must be an existing folder that is not the file system's root";
        if (atFileSystemRoot(path)) {
            invalid(mainSection_, "root_path", rule);
        } else if (!isFolder(path)) {
            if (bounded(mainSection_, "root_path", path))
                invalid(mainSection_, "root_path", rule);
            else
                logEvent(&warning_, __FILE__, __LINE__, 1, 0, nullptr, 0,
                         "The value '%s' from section '%s' is not an existing folder: '%s'",
                         "root_path", mainSection_.c_str(), path.c_str());
        }
    }

    std::string required(const std::string& section, const char* key) {
        std::string v = value(section, key);
        if (v.empty()) {
            logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                     "The value '%s' from section '%s' is missing", key, section.c_str());
            r_.ok = false;
        }
        return v;
    }

    // An agent's program: a bare file name; one that an update brings in must
    // be an executable file beside the service program.
    std::string program(const std::string& section) {
        std::string p = required(section, "program");
        if (p.empty())
            return p;
        if (!validProgramName(p)) {
            invalid(section, "program",
                    "it must be the file name of a program beside the service program");
        } else if (current_ != nullptr && trim(current_->getKeyValue(section, "program")) != p &&
                   platform::find_program_beside(p).empty()) {
            invalid(section, "program", "no such program beside the service program");
        }
        return p;
    }

    int agentPort(const std::string& section) {
        const std::string text = required(section, "port");
        checkNumber(section, "port", text, 1, kMaxPort);
        return toInt(text);
    }

    // A type goes into the head of every answer of its files.
    void readContentTypes(const Ini_Section_t& section) {
        const std::string name = section.getSectionName();
        for (const auto& key : section.getKeys()) {
            const std::string type = trim(key->getValue());
            if (holdsControlCharacter(type))
                invalid(name, key->getKeyName().c_str(),
                        "it must be a media type without control characters");
            r_.contentTypes.emplace_back(key->getKeyName(), type);
        }
    }

    void readAgent(const std::string& name) {
        int type = toInt(required(name, "type"));
        switch (type) {
        case AGENT_TYPE_PROGRAM: {
            std::string file = program(name);
            r_.agents.push_back({name, type, file, "localhost", 0});
            break;
        }
        case AGENT_TYPE_SERVICE: {
            int port = agentPort(name);
            std::string file = program(name);
            r_.agents.push_back({name, type, file, "localhost", port});
            break;
        }
        case AGENT_TYPE_REMOTE: {
            int port = agentPort(name);
            std::string address = required(name, "ipAddress");
            if (!address.empty() && !printableText(address, kMaxAddress, " "))
                invalid(name, "ipAddress", "it must be a host name or an address");
            r_.agents.push_back({name, type, std::string(), address, port});
            break;
        }
        default:
            logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0,
                     "invalid type in section : '%s'", name.c_str());
            break;
        }
    }

    Exec_Status_s* status_;
    // Warnings go to the event log alone: the status record keeps the report
    // that explains a failure.
    Exec_Status_s warning_{};
    const std::string& mainSection_;
    const Ini_File_t& doc_;
    Readings_s& r_;
    const Ini_File_t* current_;
};

void KRVSvcParms::readDocument(const Ini_File_t& doc, Readings_s& r, const Ini_File_t* current) {
    DocumentReader reader(status_, mainSection, doc, r, current);
    reader.readMainSection();
    reader.checkNames();
    reader.readSections();
}

void KRVSvcParms::apply(const Readings_s& r, const std::vector<std::string>& renew) {
    hostName = r.hostName;
    charset = r.charset;
    // The trace follows logOn both ways: switched off, it stops at once and
    // its file is closed (switched on again, it starts a new file).
    if (r.logOn != 0) {
        zvn_trace_flag.store(1);
        zvn_trace_data_flag.store(1);
    } else if (zvn_trace_flag.load() != 0 || zvn_trace_data_flag.load() != 0) {
        zvn_stop_trace_log();
    }
    port.store(r.port);
    timeout.store(r.timeout);
    pollingTimeout.store(r.pollingTimeout);
    garbageTimeout.store(r.garbageTimeout);
    setStartAgentTimeout(r.startAgentTimeout);
    tempFilesTimeout.store(r.tempFilesTimeout);

    httpParms.hostName = r.hostName;
    // Browsers reach the service's port: a WebSocket of theirs that falls
    // silent is pinged and closed when it does not answer.
    httpParms.webSocketSilenceTimeout = HTTP_Parms::kDefaultWebSocketSilenceTimeout;
    // An agent has its start-up time to answer the handshake of a connection
    // to it (a started agent answers at once): a program on the agent's port
    // that never answers does not hold the session's requests longer.
    httpParms.webSocketHandshakeTimeout.store(
        r.startAgentTimeout > 0 ? static_cast<uint32_t>(r.startAgentTimeout) : 0u);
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

void KRVSvcParms::warnIgnoredLines() {
    // A mistyped line would otherwise be dropped without a word; a file full of
    // them is not repeated line by line.
    constexpr size_t kMostWarned = 10;
    const std::vector<size_t>& lines = ini.ignoredLines();
    for (size_t i = 0; i < lines.size() && i < kMostWarned; ++i)
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
                 "warning: the configuration file '%s', line %zu, is neither a section, a key "
                 "nor a comment, and is ignored",
                 getConfigurationPath(), lines[i]);
    if (lines.size() > kMostWarned)
        logEvent(status_, __FILE__, __LINE__, 0, 0, nullptr, 0,
                 "warning: the configuration file '%s' has %zu more such lines",
                 getConfigurationPath(), lines.size() - kMostWarned);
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
    warnIgnoredLines();
    Readings_s r;
    readDocument(ini, r);
    apply(r, {});
    loaded.store(r.ok);
    return r.ok;
}

namespace {

// A line break in a value would start a new line, and so a new section or key,
// in the rewritten file; a name would end at one of the file's delimiters and
// turn into another section, key or comment. False, reported, at the first.
bool checkUpdateNames(Exec_Status_s* status, const cJSON* sections) {
    for (const cJSON* s = sections; s; s = s->next) {
        if (!validName(memberName(s))) {
            logEvent(status, __FILE__, __LINE__, 1, 5, nullptr, 0,
                     "Invalid parameters, the section name '%s' is invalid", memberName(s));
            return false;
        }
        for (const cJSON* k = firstMember(s); k; k = k->next) {
            if (!validName(memberName(k))) {
                logEvent(status, __FILE__, __LINE__, 1, 5, nullptr, 0,
                         "Invalid parameters, the key name '%s' in section '%s' is invalid",
                         memberName(k), memberName(s));
                return false;
            }
            if (cJSON_IsString(k) && holdsLineBreak(k->valuestring)) {
                logEvent(status, __FILE__, __LINE__, 1, 5, nullptr, 0,
                         "Invalid parameters, the value of key '%s' in section '%s' holds a "
                         "line break",
                         memberName(k), memberName(s));
                return false;
            }
        }
    }
    return true;
}

// Whether the JSON section s says something else than the file's section: a
// key that the file holds empty or not at all, another text, another number,
// or a key of the file that the JSON lacks.
bool sectionChanged(const Ini_Section_t& section, const cJSON* s) {
    for (const cJSON* k = firstMember(s); k; k = k->next) {
        const Ini_Key_t* key = section.getKey(memberName(k));
        std::string current = key ? KRVSvcParms::trim(key->getValue()) : std::string();
        if (current.empty())
            return true;
        if (cJSON_IsString(k) && current != k->valuestring)
            return true;
        if (cJSON_IsNumber(k) &&
            (!isIntegerText(current.c_str()) || KRVSvcParms::toInt(current) != k->valueint))
            return true;
    }
    for (const auto& key : section.getKeys()) {
        // cJSON matches member names without regard to case.
        if (!cJSON_GetObjectItem(s, key->getKeyName().c_str()))
            return true;
    }
    return false;
}

// The new file, from the JSON alone, in the file's own order.
std::string rebuiltFile(const cJSON* sections) {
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
    return out.str();
}

void loadFromBytes(Ini_File_t& doc, const std::string& bytes) {
    std::istringstream in(bytes);
    doc.loadFromStream(in);
}

} // namespace

bool KRVSvcParms::update(const cJSON* parameters) {
    std::lock_guard<platform::RwLock> g(lock);
    const cJSON* sections = cJSON_IsObject(parameters) ? parameters->child : nullptr;
    if (!checkUpdateNames(status_, sections))
        return false;

    bool changed = false;
    std::vector<std::string> agentsToStop;
    for (const cJSON* s = sections; s; s = s->next) {
        const Ini_Section_t* section = ini.getSection(memberName(s));
        // A section that the file does not hold is no change by itself; it is
        // written with a change elsewhere.
        if (!section)
            continue;
        if (!sectionChanged(*section, s))
            continue;
        changed = true;
        const std::string name = memberName(s);
        if (!sameNameIgnoringCase(name, mainSection) && name != kContentTypes)
            agentsToStop.push_back(section->getSectionName());
    }
    if (!changed)
        return true;

    const std::string bytes = rebuiltFile(sections);
    // Checked as the next load will read it, before anything is stopped or saved.
    Ini_File_t readBack;
    loadFromBytes(readBack, bytes);
    Readings_s r;
    readDocument(readBack, r, &ini);
    if (!r.ok)
        return false;

    for (const std::string& name : agentsToStop)
        stopAgent(name);

    if (platform::replace_file(getConfigurationPath(), bytes) != 0) {
        logEvent(status_, __FILE__, __LINE__, 1, -1, nullptr, 0, "error on save file: '%s'",
                 getConfigurationPath());
        return false;
    }
    loadFromBytes(ini, bytes);
    apply(r, agentsToStop);
    loaded.store(true);
    return true;
}

cJSON* KRVSvcParms::getSectionsJSON() {
    cJSON* result = cJSON_CreateObject();
    std::shared_lock<platform::RwLock> g(lock);
    if (!loaded.load())
        return result;
    for (const auto& section : ini.getSections()) {
        cJSON* keys = cJSON_CreateObject();
        for (const auto& key : section->getKeys())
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
    for (const auto& section : ini.getSections()) {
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
