// The virus scanner the whole process shares: one engine built from the
// signature databases of the virus-database directory, scans of open
// message files, and the engine swap after a database update.
//
// Engines are counted references: a scan holds the engine it started on
// until it ends, so a reload never frees an engine under a running scan.
// A reload builds and compiles the new engine first and swaps it in only
// when that worked; a failed reload keeps the engine in force, so no
// message passes unscanned while databases change.
#pragma once

#include <string>

struct BufFile;

// Log codes of the antivirus channel.
inline constexpr int AV_LOG_LOAD_FAILED = 1000;
inline constexpr int AV_LOG_LOADED = 1001;
inline constexpr int AV_LOG_BUILD_FAILED = 1002;
inline constexpr int AV_LOG_VIRUS = 1004;
inline constexpr int AV_LOG_CLEAN = 1005;
inline constexpr int AV_LOG_SCAN_ERROR = 1006;

// Scan limits handed to every engine.
inline constexpr int AV_MAX_RECURSION = 5;
inline constexpr int AV_MAX_FILES = 1000;
inline constexpr long long AV_MAX_FILE_SIZE = 10485760;

// Initialises the library once per process (later calls do nothing). 0, or
// ERR_INIT when the library cannot start.
[[nodiscard]] int av_engine_lock_init();

// The directory whose databases av_engine_load reads (ending in '/').
void av_engine_set_dir(const char *directory);
std::string av_engine_dir();

// Builds a new engine from every database of the directory and swaps it in;
// the engine it replaces is freed when its last scan ends. 0; ERR_INIT
// (with the library's text) when the databases cannot be loaded or the engine cannot be compiled (the
// engine in force stays). Logs the count of signatures loaded.
[[nodiscard]] int av_engine_load();

// Takes the engine out: later scans answer clean until the next load; scans
// still running finish on it and the last one frees it.
void av_engine_retire();

// True while an engine is in force.
bool av_engine_ready();
// Signatures of the engine in force (0 without one).
unsigned av_engine_signatures();
// How many loads were attempted since the process started.
int av_engine_load_count();

// Scans file from its origin (BufFile origin) to its end. 1 when a virus was
// found (*names, optional, gets its name), else 0: clean, no engine in
// force, or a scan error (logged with the library's text).
int av_scan_file(BufFile *file, std::string *names);

// Start-up step "virus-database directory": keeps <root>virusdb/, made when
// missing. Always 0.
int av_dirs_setup();
// Start-up step "Starting to init antivirus": initialises the library and
// loads the engine (a failed load is logged; the server runs without
// scanning until a later load works). Always 0.
int av_module_start();
// Undoes av_module_start: retires the engine.
void av_module_stop();
