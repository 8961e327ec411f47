// The "status" member that ends every answer of the session protocol:
// {"status": {"description", "code"}}, added to a reply or a queued message.
#pragma once

#include <cjson/cJSON.h>

// Adds {"status": {"description": description (empty when null), "code": code}}
// to the object. The member names are the program's constant texts: the
// object refers to them instead of copying them, and never frees them.
inline void json_add_status(cJSON* object, int code, const char* description) {
    cJSON* status = cJSON_CreateObject();
    if (status == nullptr)
        return;
    if (!cJSON_AddItemToObjectCS(object, "status", status)) {
        cJSON_Delete(status);
        return;
    }
    cJSON_AddItemToObjectCS(status, "description",
                            cJSON_CreateString(description ? description : ""));
    cJSON_AddItemToObjectCS(status, "code", cJSON_CreateNumber(code));
}
