// Client of the QZSpamCheck service: one datagram naming a message's link
// hosts, addresses and telephone numbers; the answer's first line is a spam
// score and the lines after it describe the hits.
#pragma once

#include <string>

// Seconds of each send and receive wait (tests shorten it).
inline constexpr int QZSPAMCHECK_TIMEOUT = 10;
inline constexpr int QZSPAMCHECK_ROUNDS = 3;
void qzspamcheck_set_timeout(int seconds);

// Sends request (the "url:...;\n", "email:...;\n", "tel:...;\n" lines) to
// AS_QZSPAMCHECK_SERVER at AS_QZSPAMCHECK_PORT, up to three times while no
// answer comes. The score, 0 for a null request or any failure (logged);
// *result gets the text after the first line when the score is above 0.
float qzspamcheck_query(const char *request, std::string *result);
