// The shared scanning engine over libclamav: loading, swapping and scanning.
//
// The engine in force is a shared pointer behind a mutex; the mutex guards
// only taking and replacing the pointer, never a scan or a load. A scan
// copies the pointer and runs outside the lock, so the engine it uses lives
// until that copy goes. The message file is read through the platform
// layer's BufFile (its origin hides a spool envelope), handed to the library
// as a mapped handle.
#include "filtering/antivirus/av_engine.h"

#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_file.h"

#include <clamav.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace {

struct Engine {
  cl_engine *engine = nullptr;
  unsigned signatures = 0;
  ~Engine() {
    if (engine) (void)cl_engine_free(engine);
  }
};

std::mutex g_lock;
std::shared_ptr<Engine> g_engine;
std::string g_dir;
std::atomic<int> g_loads{0};
std::once_flag g_init_once;
cl_error_t g_init_result = CL_SUCCESS;

std::shared_ptr<Engine> current() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_engine;
}

// The library's own messages go to the antivirus log only when
// AV_ENABLE_CLAMAV_LOG asks for them; it would otherwise write to stderr.
void library_message(enum cl_msg severity, const char *fullmsg, const char *, void *) {
  auto cfg = server_config();
  if (!cfg || !cfg->av.enable_clamav_log) return;
  int level = severity == CL_MSG_ERROR ? LOG_ERROR : LOG_DEBUG;
  std::string text = fullmsg ? fullmsg : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log_module(LOG_MOD_ANTIVIRUS, 0, level, 0, "%s", text.c_str());
}

// The option bits every scan uses: archives, mail and executables are
// unpacked; encrypted archives and documents and broken executables count
// as infected.
cl_scan_options scan_options() {
  cl_scan_options o{};
  o.general = CL_SCAN_GENERAL_HEURISTICS;
  o.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_MAIL | CL_SCAN_PARSE_PE;
  o.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC |
                CL_SCAN_HEURISTIC_BROKEN;
  return o;
}

cl_error_t set_limits(cl_engine *engine) {
  cl_error_t rc = cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, AV_MAX_RECURSION);
  if (rc == CL_SUCCESS) rc = cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, AV_MAX_FILES);
  if (rc == CL_SUCCESS) rc = cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, AV_MAX_FILE_SIZE);
  return rc;
}

// Reads for the library's map of a BufFile: count bytes at offset (from
// the file's origin), fewer at the end, -1 on a failed read.
off_t read_at(void *handle, void *buffer, size_t count, off_t offset) {
  auto *file = static_cast<BufFile *>(handle);
  if (Sys_x_Seek(file, offset, 0) != 0) return -1;
  size_t done = 0;
  while (done < count) {
    int want = int(std::min<size_t>(count - done, 1 << 20));
    int n = Sys_x_Read(file, static_cast<char *>(buffer) + done, want);
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return off_t(done);
}

}  // namespace

int av_engine_lock_init() {
  std::call_once(g_init_once, [] {
    cl_set_clcb_msg(library_message);
    g_init_result = cl_init(CL_INIT_DEFAULT);
  });
  if (g_init_result != CL_SUCCESS) return err_fail(ERR_INIT, cl_strerror(g_init_result));
  return 0;
}

void av_engine_set_dir(const char *directory) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_dir = directory ? directory : "";
  if (!g_dir.empty() && g_dir.back() != '/') g_dir += '/';
}

std::string av_engine_dir() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_dir;
}

int av_engine_load() {
  g_loads++;
  if (int rc = av_engine_lock_init()) return rc;
  std::string dir = av_engine_dir();
  auto fresh = std::make_shared<Engine>();
  fresh->engine = cl_engine_new();
  if (!fresh->engine) return err_fail(ERR_MEMORY, "cl_engine_new");
  cl_error_t rc = cl_load(dir.c_str(), fresh->engine, &fresh->signatures, CL_DB_STDOPT);
  if (rc != CL_SUCCESS) {
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_ERROR, AV_LOG_LOAD_FAILED, "cl_loaddbdir: %s",
               cl_strerror(rc));
    return err_fail(ERR_INIT, cl_strerror(rc));
  }
  log_module(LOG_MOD_ANTIVIRUS, 0, LOG_MESSAGE, AV_LOG_LOADED, "Loaded %d signatures.",
             int(fresh->signatures));
  rc = set_limits(fresh->engine);
  if (rc == CL_SUCCESS) rc = cl_engine_compile(fresh->engine);
  if (rc != CL_SUCCESS) {
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_ERROR, AV_LOG_BUILD_FAILED,
               "Virus database initialization error: %s", cl_strerror(rc));
    return err_fail(ERR_INIT, cl_strerror(rc));
  }
  std::shared_ptr<Engine> old;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    old = std::move(g_engine);
    g_engine = std::move(fresh);
  }
  return 0;  // old goes here, or with the last scan still holding it
}

void av_engine_retire() {
  std::shared_ptr<Engine> old;
  std::lock_guard<std::mutex> hold(g_lock);
  old = std::move(g_engine);
}

bool av_engine_ready() { return current() != nullptr; }

unsigned av_engine_signatures() {
  auto engine = current();
  return engine ? engine->signatures : 0;
}

int av_engine_load_count() { return g_loads.load(); }

int av_scan_file(BufFile *file, std::string *names) {
  std::shared_ptr<Engine> engine = current();
  if (!engine || !file) return 0;
  int64_t size = Sys_x_FileSize(file);
  if (size < 0) {
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_ERROR, AV_LOG_SCAN_ERROR, "Scan virus Error: %s",
               "can't read the file size");
    return 0;
  }
  cl_fmap_t *map = cl_fmap_open_handle(file, 0, size_t(size), read_at, 1);
  if (!map) {
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_ERROR, AV_LOG_SCAN_ERROR, "Scan virus Error: %s",
               cl_strerror(CL_EMEM));
    return 0;
  }
  const char *virus = nullptr;
  unsigned long scanned = 0;
  cl_scan_options options = scan_options();
  cl_error_t rc = cl_scanmap_callback(map, Sys_x_FilePath(file), &virus, &scanned,
                                      engine->engine, &options, nullptr);
  cl_fmap_close(map);
  if (rc == CL_VIRUS) {
    // The name lives in the engine: copied before the engine may go.
    std::string name = virus ? virus : "";
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_MESSAGE, AV_LOG_VIRUS, "Virus detected: %s",
               name.c_str());
    if (names) *names = name;
    return 1;
  }
  if (rc == CL_CLEAN) {
    log_module(LOG_MOD_ANTIVIRUS, 0, LOG_DEBUG, AV_LOG_CLEAN, "%s", "No virus detected.");
    return 0;
  }
  // A scan error lets the message through; the line says so.
  log_module(LOG_MOD_ANTIVIRUS, 0, LOG_ERROR, AV_LOG_SCAN_ERROR,
             "Scan virus Error: %s (%s delivered unscanned)", cl_strerror(rc),
             Sys_x_FilePath(file));
  return 0;
}

int av_dirs_setup() {
  std::string dir = std::string(server_root_dir()) + "virusdb/";
  if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
  av_engine_set_dir(dir.c_str());
  return 0;
}

int av_module_start() {
  if (av_engine_lock_init() == 0) (void)av_engine_load();
  return 0;
}

void av_module_stop() { av_engine_retire(); }
