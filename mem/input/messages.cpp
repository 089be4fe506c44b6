/*
 * Formats reader messages as printf does and hands each text to one process-wide sink, or writes
 * it to standard output while the sink is empty.
 */
#include "mem/input/messages.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

ReaderMessageSink& Sink() {
  static ReaderMessageSink sink;
  return sink;
}

}  // namespace

void ReaderMessage(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The first vsnprintf uses up args, so this copy feeds the second pass, which writes the text.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  if (Sink())
    Sink()(text);
  else
    std::fwrite(text.data(), 1, text.size(), stdout);
}

ReaderMessageSink SetReaderMessageSink(ReaderMessageSink sink) { return std::exchange(Sink(), std::move(sink)); }
