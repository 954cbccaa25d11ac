// Error codes and the per-thread error state.
//
// Every failure in the server is one code of a fixed table (err_codes.def).
// A failing function records the code, and where useful an info text, with
// err_set and returns the code; callers that only pass a failure on return
// err_get(). Each thread keeps its last three codes, newest first, and one
// info text per table row.
#pragma once

#include <cstdarg>

enum ErrCode : int {
#define ERR_DEF(code, name, text) name = code,
#include "foundation/sys/err_codes.def"
#undef ERR_DEF
};

// Number of rows in the error table.
inline constexpr int ERR_TABLE_SIZE = 227;

struct ErrorState;

// The calling thread's record, created on first use; null when memory or the
// thread-local slot cannot be had.
ErrorState *err_state_get();
// Frees a record and its info texts (the slot destructor).
void err_state_free(void *state);
// Row of a code in the table, -1 when absent.
int err_index(int code);
// Records code as the newest of the chain; keeps a copy of info for table codes.
// Returns 0, or ERR_ERROR_INIT when no state can be had: never the code, so
// a failing function returns what err_fail gives back.
int err_set(int code, const char *info = nullptr);
// Records code and info like err_set and returns code, for
// `return err_fail(ERR_FILE_WRITE, path);`.
[[nodiscard]] int err_fail(int code, const char *info = nullptr);
// The newest code (0 when none), ERR_ERROR_INIT without state.
[[nodiscard]] int err_get();
// The calling thread's info text of a table code (the last one recorded
// with it), null when there is none. Valid until the next err_set.
const char *err_info(int code);
// Clears the three codes; info texts stay.
int err_clear();
// The message of a code, "unknow error code" when not in the table.
const char *err_text(int code);
// The message of the newest code.
const char *err_get_text();
// New text "[ErrCode=%d\tErrString=\"%s\"...]" for one code; caller frees
// with Sys_x_Free.
char *err_string(int code);
// New text of the thread's chain ("[level1 ...][level2 ...]"), null when the
// newest code is 0; caller frees with Sys_x_Free.
char *err_chain_string();
// Appends err_string(err_get()) and the formatted message to a file.
int err_write_file(const char *path, const char *format, va_list args);
