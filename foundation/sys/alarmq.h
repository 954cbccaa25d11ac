// Alarm queue: timestamped text messages drained by the control server's
// getalarm command. The process-wide queue `g_alarm_queue` is alarm_queue().
#pragma once

#include <cstdint>

struct AlarmQueue;

AlarmQueue *alarm_queue();
// Static construction: count 0.
void alarmq_construct(AlarmQueue *queue);
// Empty list, new mutex (at server set-up). 0 or ERR_MEMORY.
int alarmq_init(AlarmQueue *queue);
// Frees the entries and the mutex.
void alarmq_destroy(AlarmQueue *queue);
// Appends (code, now, copy of text); dropped when memory or the mutex fails.
void alarmq_push(AlarmQueue *queue, int code, const char *text);
// Removes all entries and returns them as one new text (Sys_x_Free): each
// "%d %d %s" (code, low 32 bits of the time, text), joined by CRLF with none
// after the last; null when empty or the mutex cannot be taken.
char *alarmq_drain_text(AlarmQueue *queue);
