/*
 * Walks the text one UTF-8 sequence at a time, with sequenceLength deciding whether the bytes at a
 * position can be copied. Longer valid sequences pass through whole, while single ASCII bytes are
 * escaped, kept or replaced in the switch.
 */
#include "HtmlEscaping.h"

namespace runner {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at `at` (1 to 4), or 0 when it is not one.
std::size_t sequenceLength(const std::string &text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  unsigned minimum;
  unsigned code;
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and leads above F4 only codes beyond 10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; k++) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 AF decodes to 0x2F, below the three-byte minimum
  // of 0x800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x80 && code <= 0x9F) return 0;  // C1 controls
  return length;
}

}  // namespace

std::string htmlEscaped(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    std::size_t length = sequenceLength(text, at);
    if (length == 0) {
      // Only one byte is skipped, so a valid character right after a stray byte is still found.
      out += kReplacement;
      at++;
      continue;
    }
    if (length > 1) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out += c; break;
      default:
        // Carriage return is replaced too; only tab and newline survive among the controls.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += kReplacement;
        else
          out += c;
    }
    at++;
  }
  return out;
}

}  // namespace runner
