// Double-byte sets (placeholder until the grids land).
#include "foundation/charset/charset_private.h"

namespace charset_detail {

char16_t *dbcs_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}
char *dbcs_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}
char16_t *iso2022jp_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}
char *iso2022jp_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}
char16_t *iso2022kr_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}
char *iso2022kr_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (error_position) *error_position = 0;
  return nullptr;
}

}  // namespace charset_detail
