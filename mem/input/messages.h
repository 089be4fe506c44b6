// The one path of what the readers report (remarks on a data set, why it
// cannot be read): standard output, or a sink that a test or benchmark sets.
#pragma once

#include <functional>
#include <string>

// Formats as printf does and hands the text to the sink, or writes it to
// standard output when none is set.
void ReaderMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the messages go from now on; an empty sink restores standard
// output. Returns the sink it replaces. Not for use while a reader runs.
using ReaderMessageSink = std::function<void(const std::string&)>;
ReaderMessageSink SetReaderMessageSink(ReaderMessageSink sink);
