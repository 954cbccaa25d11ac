// The error table and the per-thread error state (last three codes, newest
// first, and one info text per table row), kept in a thread-local slot.
#include "foundation/sys/err.h"

#include "foundation/sys/sys_x.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ErrRow {
  int code;
  const char *text;
};

// Row numbers double as indexes into ErrorState::info, and err_chain_string takes row 0 for
// "Success", so code 0 has to stay the first entry of err_codes.def.
const ErrRow g_error_table[] = {
#define ERR_DEF(code, name, text) {code, text},
#include "foundation/sys/err_codes.def"
#undef ERR_DEF
};
static_assert(sizeof(g_error_table) / sizeof(g_error_table[0]) == ERR_TABLE_SIZE);

int g_slot = -1;
volatile int g_once = 0;
volatile int g_ready = 0;

void slot_setup() {
  // g_ready is set even when no slot could be had: threads polling in err_state_get must get out,
  // and they then find g_slot at -1.
  if (Sys_x_AllocThreadSlot(&g_slot, err_state_free) != 0) g_slot = -1;
  __atomic_store_n(&g_ready, 1, __ATOMIC_SEQ_CST);
}

char *dup_cstr(const char *s) {
  size_t n = strlen(s);
  char *p = static_cast<char *>(Sys_x_Alloc(n + 1));
  // Only the n characters are copied; the terminator is the extra byte, which has to come zeroed
  // from Sys_x_Alloc.
  if (p) memcpy(p, s, n);
  return p;
}

}  // namespace

struct ErrorState {
  int codes[3];
  char *info[ERR_TABLE_SIZE];
};

ErrorState *err_state_get() {
  // A nonzero result sends the caller to poll g_ready, so g_slot is not read before slot_setup has
  // finished with it.
  if (Sys_x_RunOnce(&g_once, slot_setup) != 0) {
    while (!__atomic_load_n(&g_ready, __ATOMIC_SEQ_CST)) Sys_x_SleepMs(200);
  }
  if (g_slot < 0) return nullptr;
  auto *st = static_cast<ErrorState *>(Sys_x_GetThreadSlot(&g_slot));
  if (!st) {
    // Not through Sys_x_Alloc: a failed allocation would record an error.
    st = static_cast<ErrorState *>(calloc(1, sizeof(ErrorState)));
    if (!st) return nullptr;
    // A record the slot does not hold could not be found by a later call, nor freed by the slot
    // destructor, so it is given up at once.
    if (Sys_x_SetThreadSlot(&g_slot, st) != 0) {
      free(st);
      return nullptr;
    }
  }
  return st;
}

void err_state_free(void *state) {
  auto *st = static_cast<ErrorState *>(state);
  if (!st) return;
  // The texts come from Sys_x_Alloc and the record from calloc, so each goes back through its own
  // release function.
  for (char *p : st->info) Sys_x_Free(p);
  free(st);
}

int err_index(int code) {
  for (int i = 0; i < ERR_TABLE_SIZE; ++i)
    if (g_error_table[i].code == code) return i;
  return -1;
}

int err_set(int code, const char *info) {
  ErrorState *st = err_state_get();
  if (!st) return ERR_ERROR_INIT;
  // The shift runs from the oldest entry up; the other order would spread the new code over all
  // three.
  st->codes[2] = st->codes[1];
  st->codes[1] = st->codes[0];
  st->codes[0] = code;
  int row = err_index(code);
  // Null info leaves the row's earlier text in place: err_set(-5, "recv timeout") followed by
  // err_set(-5) still reports "recv timeout". A code outside the table enters the chain but has no
  // row to keep a text in.
  if (info && row >= 0) {
    Sys_x_Free(st->info[row]);
    st->info[row] = dup_cstr(info);
  }
  return 0;
}

int err_fail(int code, const char *info) {
  (void)err_set(code, info);
  return code;
}

int err_get() {
  ErrorState *st = err_state_get();
  return st ? st->codes[0] : ERR_ERROR_INIT;
}

const char *err_info(int code) {
  ErrorState *st = err_state_get();
  int row = err_index(code);
  return st && row >= 0 ? st->info[row] : nullptr;
}

int err_clear() {
  ErrorState *st = err_state_get();
  if (!st) return ERR_ERROR_INIT;
  st->codes[0] = st->codes[1] = st->codes[2] = 0;
  return 0;
}

const char *err_text(int code) {
  int row = err_index(code);
  return row < 0 ? "unknow error code" : g_error_table[row].text;
}

const char *err_get_text() { return err_text(err_get()); }

char *err_string(int code) {
  ErrorState *st = err_state_get();
  if (!st) return dup_cstr(err_text(code));
  int row = err_index(code);
  if (row < 0) return dup_cstr("Unknown error code");
  const char *msg = g_error_table[row].text;
  const char *info = st->info[row];
  // The 256 spare bytes cover the labels, quotes, brackets, the digits of the code and the
  // terminator.
  size_t room = strlen(msg) + (info ? strlen(info) : 0) + 256;
  char *out = static_cast<char *>(Sys_x_Alloc(room));
  if (!out) return nullptr;
  if (info)
    snprintf(out, room, "[ErrCode=%d\tErrString=\"%s\"\tErrInfo=\"%s\"]", code, msg, info);
  else
    snprintf(out, room, "[ErrCode=%d\tErrString=\"%s\"]", code, msg);
  return out;
}

char *err_chain_string() {
  ErrorState *st = err_state_get();
  if (!st || st->codes[0] == 0) return nullptr;
  if (err_index(st->codes[0]) < 0) return dup_cstr("Unknown error code");
  std::string out;
  // The printed level is the position in the chain, so a skipped entry leaves a gap in the
  // numbers: codes -141, 0, -19 give level1 and level3.
  for (int level = 0; level < 3; ++level) {
    int code = st->codes[level];
    int row = err_index(code);
    // Deeper levels appear only for table codes other than "Success".
    if (row < 0 || (level > 0 && row == 0)) continue;
    const char *info = st->info[row];
    // Each level is cut at 4095 characters, unlike err_string, which sizes its buffer to the
    // texts.
    char piece[4096];
    if (info)
      snprintf(piece, sizeof piece, "[level%d ErrCode=%d\tErrString=\"%s\"\tErrInfo=\"%s\"]",
               level + 1, code, g_error_table[row].text, info);
    else
      snprintf(piece, sizeof piece, "[level%d ErrCode=%d\tErrString=\"%s\"]", level + 1, code,
               g_error_table[row].text);
    out += piece;
  }
  return dup_cstr(out.c_str());
}

int err_write_file(const char *path, const char *format, va_list args) {
  // The head is built first, so that it describes the error being reported and not an
  // ERR_FILE_CREATE recorded further down.
  char *head = err_string(err_get());
  char body[4096];
  vsnprintf(body, sizeof body, format ? format : "", args);
  if (!head) return err_get();
  FILE *f = path ? fopen(path, "ab") : nullptr;
  if (!f) {
    Sys_x_Free(head);
    err_set(ERR_FILE_CREATE, path);
    return ERR_FILE_CREATE;
  }
  fprintf(f, "%s%s", head, body);
  fclose(f);
  Sys_x_Free(head);
  return 0;
}
