// The configuration update from JSON on any request text, the way the
// service reads it: the JSON pre-scan, cJSON, then KRVSvcParms::update on
// the "parameters" object of a loaded configuration. A refused update leaves
// the file and the running configuration as they were; an accepted one
// leaves a file that a fresh load accepts and reads as the running
// configuration has it.
#include "platform/files.h"
#include "scratch_dir.h"
#include "sources/vantrel_orvask_service/KRVSvcParms.h"
#include "zvn/json_prescan.h"

#include <cjson/cJSON.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

const char* const kMain = "vantrel_orvask_service";

const char* const kConfig = "[vantrel_orvask_service]\r\n"
                            "port=8080\r\n"
                            "host_name=localhost\r\n"
                            "root_path=www\r\n"
                            "charset=UTF-8\r\n"
                            "timeout=300\r\n"
                            "polling_timeout=30\r\n"
                            "garbage_timeout=60\r\n"
                            "start_agent_timeout=20\r\n"
                            "temp_files_timeout=600\r\n"
                            "[ContentTypes]\r\n"
                            "html=text/html\r\n"
                            "js=application/javascript\r\n"
                            "[remote1]\r\n"
                            "type=3\r\n"
                            "port=7000\r\n"
                            "ipAddress=10.0.0.5\r\n"
                            "[nitgen]\r\n"
                            "type=2\r\n"
                            "port=9090\r\n"
                            "program=vantrel_orvask_nitgen\r\n"
                            "group=1\r\n"
                            "displayName=Nitgen\r\n";

std::string g_path;
Exec_Status_s g_status{};
std::unique_ptr<KRVSvcParms> g_parms;

std::string fileBytes() {
    std::ifstream in(g_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sectionsText(KRVSvcParms& parms) {
    cJSON* j = parms.getSectionsJSON();
    char* p = cJSON_PrintUnformatted(j);
    std::string s = p ? p : "";
    cJSON_free(p);
    cJSON_Delete(j);
    return s;
}

void reset() {
    g_parms.reset();
    if (platform::replace_file(g_path, kConfig) != 0)
        std::abort();
    g_parms = std::make_unique<KRVSvcParms>(kMain, g_path.c_str(), &g_status);
    if (!g_parms->loaded.load())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A folder of its own (rewrites sync: in memory when the machine has one).
    const std::string dir = fuzz::makeScratchDir("vo_fuzz_config");
    if (::chdir(dir.c_str()) != 0 || ::mkdir("www", 0755) != 0 || ::mkdir("root", 0755) != 0)
        std::abort();
    ::setenv("VANTREL_ORVASK_ROOT", (dir + "/root").c_str(), 1);
    g_path = dir + "/vantrel_orvask_service.ini";
    reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    if (!zvn_json_prescan(text, size))
        return 0;
    cJSON* request = cJSON_ParseWithLength(text, size);
    if (!request)
        return 0;
    const std::string fileBefore = fileBytes();
    const std::string sectionsBefore = sectionsText(*g_parms);

    const bool updated = g_parms->update(cJSON_GetObjectItem(request, "parameters"));
    cJSON_Delete(request);

    if (!updated) {
        if (fileBytes() != fileBefore || sectionsText(*g_parms) != sectionsBefore ||
            !g_parms->loaded.load())
            std::abort();
        return 0;
    }
    if (!g_parms->loaded.load())
        std::abort();
    // What the file says now is what runs.
    Exec_Status_s status{};
    KRVSvcParms fresh(kMain, g_path.c_str(), &status);
    if (!fresh.loaded.load() || sectionsText(fresh) != sectionsText(*g_parms))
        std::abort();
    if (fileBytes() != fileBefore)
        reset();
    return 0;
}
