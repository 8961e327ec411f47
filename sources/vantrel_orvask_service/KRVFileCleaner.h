// The temporary-directory cleaner: the service program's one background job.
// It removes the files of the document root's temp/ directory (the agents'
// preview images) once they have reached the age of one period: one scan at
// start, then one every period, on a long-running thread-pool callback, until
// the service stops it. One cleaner per process.
#pragma once

#include "sources/common/Util.h"

#include <cstdint>
#include <string>

// Starts the cleaner on directory (ending with '/') with the period in seconds
// (both the interval between scans and the age at which a file goes; 0 scans
// every second). False after a report when it cannot start or already runs.
bool startFileCleaner(Exec_Status_s* status, const char* directory, uint64_t periodSeconds);

// Wakes the cleaner, waits for it to end (a scan in progress finishes first)
// and closes its semaphores. Does nothing when the cleaner does not run.
void stopFileCleaner(Exec_Status_s* status);

// One scan of the directory: every regular file whose name does not begin with
// '.' and whose age (now minus its last modification, in whole seconds) is the
// period or more is removed; subdirectories and other entries stay. The number
// of files removed.
int cleanTempFiles(const std::string& directory, uint64_t periodSeconds);

// True while a started cleaner has not been stopped.
bool fileCleanerRunning();
