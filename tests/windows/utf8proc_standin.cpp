// utf8proc has no mingw build in Debian. The smoke test handles ASCII text only, so it links
// these ASCII-only stand-ins for the three lookups that base makes; no program links them.
#include <utf8proc.h>

extern "C" {

utf8proc_int32_t utf8proc_tolower(utf8proc_int32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

utf8proc_int32_t utf8proc_toupper(utf8proc_int32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

utf8proc_category_t utf8proc_category(utf8proc_int32_t c) {
  if (c >= 'a' && c <= 'z') return UTF8PROC_CATEGORY_LL;
  if (c >= 'A' && c <= 'Z') return UTF8PROC_CATEGORY_LU;
  if (c >= '0' && c <= '9') return UTF8PROC_CATEGORY_ND;
  if (c == ' ') return UTF8PROC_CATEGORY_ZS;
  if (c > ' ' && c < 0x7F) return UTF8PROC_CATEGORY_PO;
  if (c < 0x20 || c == 0x7F) return UTF8PROC_CATEGORY_CC;
  return UTF8PROC_CATEGORY_CN;
}

}  // extern "C"
