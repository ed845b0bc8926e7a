#include "core/debug_text.h"

#include "platform/platform.h"

namespace tmx {
namespace {

class Output {
 public:
  Output(char* out, size_t size) : out_(out), room_(size - 1) {}
  void Put(char c) {
    if (length_ < room_) out_[length_++] = c;
  }
  void Put(BoundedText text) {
    for (size_t i = 0; i < text.size && text.text[i] != '\0'; ++i) Put(text.text[i]);
  }
  void PutNumber(uint32_t value, unsigned base) {
    // Ten digits hold 4294967295, the largest value in base 10; a base below 10 could need more.
    char digits[10];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (n > 0) Put(digits[--n]);
  }
  // The caller guarantees a buffer of at least one byte, so the NUL always has room.
  size_t Finish() {
    out_[length_] = '\0';
    return length_;
  }

 private:
  char* out_;
  size_t room_;
  size_t length_ = 0;
};

}  // namespace

size_t FormatText(char* out, size_t out_size, const char* format,
                  std::initializer_list<FormatArg> args) {
  if (out == nullptr || out_size == 0) return 0;
  Output o(out, out_size);
  const FormatArg* next = args.begin();
  for (const char* p = format; p != nullptr && *p != '\0'; ++p) {
    if (*p != '%') {
      o.Put(*p);
      continue;
    }
    const char c = p[1];
    if (c == '%') {
      o.Put('%');
      ++p;
      continue;
    }
    // The percent sign stays and the next character is handled as plain text, so %q prints as
    // written; a lone sign at the end comes here too.
    if (c != 'd' && c != 'u' && c != 'x' && c != 's') {
      o.Put('%');
      continue;
    }
    ++p;
    if (next == args.end()) continue;
    const FormatArg& arg = *next++;
    if (c == 's') {
      // A mismatched argument is used up but prints nothing, which keeps the later ones in step.
      if (!arg.IsText()) continue;
      const BoundedText text = arg.Text();
      o.Put(text.text != nullptr ? text : BoundedText{"(null)", 6});
    } else if (!arg.IsText()) {
      const uint32_t value = arg.Number();
      if (c == 'd' && static_cast<int32_t>(value) < 0) {
        o.Put('-');
        // Negating as unsigned also works for the lowest value: 0x80000000 prints as -2147483648.
        o.PutNumber(0u - value, 10);
      } else {
        o.PutNumber(value, c == 'x' ? 16 : 10);
      }
    }
  }
  return o.Finish();
}

char* LogBuf() {
  // One buffer per thread: the next DebugFormat on the thread overwrites it.
  thread_local char m_logbuf[kLogBufSize];
  return m_logbuf;
}

void WriteFormatted(const char* format, std::initializer_list<FormatArg> args) {
  char* buf = LogBuf();
  FormatText(buf, kLogBufSize, format, args);
  Sys().OutputDebugStringA(buf);
}

}  // namespace tmx
