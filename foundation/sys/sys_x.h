// Platform layer: memory, time, threads, synchronisation, thread-local slots,
// outside programs, the event log and the one setting.
//
// The only road from the server to the operating system. Every wrapper that
// fails records a code with err_set and returns it (or a null pointer). Waits
// take whole seconds; -1 waits without limit for mutexes, events and
// semaphores. Files and directories are in sys_x_file.h, sockets in
// sys_x_sock.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Opaque handle of a thread, mutex, event or semaphore.
struct SysObject;
using SysHandle = SysObject *;

using SysThreadFunc = int (*)(void *);
using SysSlotDestructor = void (*)(void *);

inline constexpr int SYS_TLS_SLOTS = 64;

// Start of the layer: clocks, slot table, the calling thread's slots. Once,
// before any other thread exists.
int Sys_x_Init();
// Runs the calling thread's slot destructors.
void Sys_x_Cleanup();

// Memory: every block is zero-filled; Sys_x_Free is null-safe.
void *Sys_x_Alloc(size_t size);
void Sys_x_Free(void *block);
// Resizes; on failure frees the old block, records ERR_MEMORY, returns null.
void *Sys_x_Realloc(void *block, size_t size);
void Sys_x_FreeItem(void *block);
int Sys_x_Snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int Sys_x_Vsnprintf(char *buffer, size_t size, const char *format, va_list args);

// Time.
void Sys_x_Sleep(int seconds);
void Sys_x_SleepMs(int milliseconds);
// Milliseconds since 1970 that never go backwards when the wall clock moves.
int64_t Sys_x_NowMs();
// OS file time (100 ns since 1601) to seconds since 1970.
int64_t Sys_x_FileTimeToUnix(int64_t file_time);
void Sys_x_LocalTime(int64_t time, struct tm *out);
void Sys_x_GmTime(int64_t time, struct tm *out);
int Sys_x_MemoryStatus(uint64_t *total_physical, uint64_t *available_physical,
                       uint64_t *total_virtual, uint64_t *available_virtual);

// Threads. A thread's function result becomes its exit code.
SysHandle Sys_x_CreateThread(SysThreadFunc function, void *argument);
SysHandle Sys_x_BeginThread(SysThreadFunc function, void *argument);
// Closes the handle. A forced end is not safe on this platform: with
// terminate set the thread is asked to stop by being left detached; it ends
// when its function returns.
int Sys_x_CloseThread(SysHandle thread, int terminate);
// level -1 below normal, 0 normal, 1 above normal: the thread's nice value
// 5, 0 or -5 (raising needs the privilege). ERR_THREAD_PRIORITY for another
// level, a thread that ended, or a refusal.
int Sys_x_SetThreadPriority(SysHandle thread, int level);
// Waits seconds * 1000 ms for the thread to end; ERR_TIMEOUT otherwise.
int Sys_x_WaitThread(SysHandle thread, int seconds);
// Exit code of an ended thread into *code; ERR_TIMEOUT while it runs.
int Sys_x_ThreadExitCode(SysHandle thread, int *code);

// Semaphores, mutexes, events (process-local).
SysHandle Sys_x_CreateSemaphore(int initial, int maximum);
int Sys_x_WaitSemaphore(SysHandle sem, int seconds);
int Sys_x_ReleaseSemaphore(SysHandle sem, int count);
int Sys_x_CloseSemaphore(SysHandle sem);
int Sys_x_CloseHandle(SysHandle handle);
// Recursive for its owner, as the server's locking relies on.
SysHandle Sys_x_CreateMutex();
// A null handle succeeds at once.
int Sys_x_LockMutex(SysHandle mutex, int seconds);
int Sys_x_UnlockMutex(SysHandle mutex);
int Sys_x_CloseMutex(SysHandle mutex);
SysHandle Sys_x_CreateEvent(int manual_reset);
int Sys_x_WaitEvent(SysHandle event, int seconds);
int Sys_x_SetEvent(SysHandle event);
int Sys_x_ResetEvent(SysHandle event);

// Thread-local slots (64 per process, never given back).
int Sys_x_AllocThreadSlot(int *index, SysSlotDestructor destructor);
int Sys_x_SetThreadSlot(const int *index, void *value);
void *Sys_x_GetThreadSlot(const int *index);
int Sys_x_ThreadLocalInit();
void Sys_x_ThreadLocalExit();
// Atomically sets *flag to 1; the caller that found 0 runs callback. Returns
// the old value.
int Sys_x_RunOnce(volatile int *flag, void (*callback)());

// Runs command with the elements of arguments after the first one
// (null-terminated array). application, when given, is the program run;
// directory the working directory. With seconds >= 1 waits that long and
// stores the exit code; ERR_TIMEOUT leaves the process running. A process
// not waited for is collected in the background when it ends.
int Sys_x_RunProcess(const char *application, const char *directory, const char *command,
                     const char *const *arguments, int seconds, int *exit_code);

// The calling process's id.
int64_t Sys_x_ProcessId();
// Raises the soft limit of open descriptors to the hard limit (as far as the
// system lets it). The soft limit now in force (INT64_MAX for none), or
// ERR_NETWORK (recorded) when it cannot be read.
[[nodiscard]] int64_t Sys_x_RaiseFileLimit();

// Fills n bytes from the kernel's cryptographic random source (for values an
// outsider must not guess: DNS query ids). 0, or ERR_NETWORK "random source"
// recorded when the source fails; the buffer is then zeroed.
int Sys_x_Random(void *buffer, size_t n);

// Event log: one error entry under the source "Corvane" (syslog and stderr).
int Sys_x_ReportEvent(const char *format, ...) __attribute__((format(printf, 1, 2)));
int Sys_x_ReportEventV(const char *format, va_list args);

// The one setting: the settings file (CORVANE_SETTINGS, default
// /etc/corvane/settings, lines NAME=VALUE), else the environment. New string
// for Sys_x_Free, null when neither has it.
char *Sys_x_GetSetting(const char *name);

// Re-entrant tokenizer.
char *Sys_x_StrTok(char *text, const char *delimiters, char **save);
