// The scanner's two PDF writers (scan documents, cover sheets) both let
// libharu write into its own memory stream and read it back as bytes.
#pragma once

#include <hpdf.h>

#include <string>

namespace corvane::scanner {

// The document saved and read back whole. A failure on the way reaches the
// document's error handler, which the caller checks before it uses the
// bytes: what was read before a failure is not a whole file.
inline std::string haru_document_bytes(HPDF_Doc doc) {
  std::string bytes;
  if (HPDF_SaveToStream(doc) != HPDF_OK) return bytes;
  HPDF_ResetStream(doc);
  for (;;) {
    HPDF_BYTE buf[65536];
    HPDF_UINT32 size = sizeof buf;
    const HPDF_STATUS st = HPDF_ReadFromStream(doc, buf, &size);
    bytes.append(reinterpret_cast<const char*>(buf), size);
    if (st != HPDF_OK || size == 0) break;  // HPDF_STREAM_EOF after the last bytes
  }
  return bytes;
}

}  // namespace corvane::scanner
