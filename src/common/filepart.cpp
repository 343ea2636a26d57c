/*
 * Replaces characters one for one, so the trimmed length stays, but different names can meet:
 * "a/b" and "a_b" both give "a_b".
 */
#include "common/filepart.h"

#include "common/freefmt.h"

namespace tvn {

std::string file_part(std::string_view name, FilePartRule rule) {
  std::string s = rtrim(name);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool keep = c != '/';
    if (rule == FilePartRule::portable) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      // Bytes are tested singly, so a two-byte UTF-8 letter becomes "__".
      keep = alnum || c == '_' || c == '+' || c == '-' || (c == '.' && i > 0);
    }
    if (!keep) s[i] = '_';
  }
  return s;
}

}  // namespace tvn
