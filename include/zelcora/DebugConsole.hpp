#pragma once

// The SDK's developer console: one line per thing worth telling a developer
// (connection events, requests sent, frames received with their secrets
// hidden). Lines go to standard output unless the application routes them to
// a function of its own, or drops them.
//
//   zelcora::setDebugSink([](std::string_view line) { myLog.debug(line); });
//   zelcora::setDebugSink(zelcora::discardDebugLine);   // no console at all
//   zelcora::setDebugSink({});                          // standard output again

#include <cstddef>
#include <functional>
#include <string_view>

namespace zelcora {

// No console line is longer than this many bytes; a longer one is cut and
// ends with "…". A frame shows as its head and its size.
inline constexpr std::size_t maxDebugLineLength = 4096;

// Receives one console line, without its line break. It is called on the
// thread that prints (the main queue's, for nearly every line), one line at a
// time under a lock: it must not call setDebugSink.
using DebugSink = std::function<void(std::string_view line)>;

// Sends every later console line to `sink`; an empty function restores
// standard output.
void setDebugSink(DebugSink sink);

// The sink that drops every line. Given to setDebugSink, it also spares the
// SDK building lines that nobody would read.
void discardDebugLine(std::string_view line);

}  // namespace zelcora
