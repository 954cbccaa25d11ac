// Passwords as the configuration and account files store them.
#pragma once

// New copy of the password a stored value holds (its bytes base64-encoded and
// that text quoted-printable-encoded). Buffers are sized from the input, so
// any length decodes. Null for null or when memory runs out. Free with
// Sys_x_Free.
char *password_decode(const char *stored);

// True when a and b hold the same bytes; the time taken depends on their
// lengths only, never on where they differ. False when either is null.
bool password_equal(const char *a, const char *b);
