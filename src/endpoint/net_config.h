// Net.ini: the reader of key=value lines and the network settings made from
// them.
//
// The line rule is exact and peers' files rely on it: lines end with CR LF
// (a lone LF is ordinary text), nothing is trimmed, keys compare exactly, the
// later of two equal keys wins. ReadNetConfig turns the file into the local
// endpoint, the socket count, on a client the server endpoint, and the three
// log switches. Called by the server and client starts on the host's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.h"

namespace blockwire {

struct THostPort {
  std::string Host;
  uint16_t Port = 0;
};

// One line (without its line end): the first "=" at 1 <= i <= length-2
// separates key and value; a key found in keys[0..n) stores the value.
void ParseIniLine(const uint8_t* line, uint32_t length, const char* const* keys,
                  std::optional<std::string>* values, int n);

// 1 when the file was opened and read (whatever it holds), -1 when it could
// not be opened or read, or is empty.
int ReadIniFile(const std::string& path, const char* const* keys,
                std::optional<std::string>* values, int n);

// Decimal with optional leading blanks and sign; the low 16 bits.
uint16_t IniNumber(std::string_view v);
// On when the first character is "1".
bool IniSwitch(std::string_view v);

// A whole decimal number of digits only (no sign, no blanks), for the
// optional keys, whose values are refused rather than bent into range.
std::optional<uint32_t> IniStrictNumber(std::string_view v);

// The optional pacing keys into ctx.pacing: SendWindow (kBurst..1024, default
// kBurst) and FastResend (0 or 1, default 0); absent keys keep the protocol's
// pacing. 1, or -1 after a line naming the key whose value is refused
// (ctx.pacing then unchanged).
int ReadPacing(Context& ctx, const std::optional<std::string>& window,
               const std::optional<std::string>& fast);

// The optional key MaxAssemblyMiB into ctx.limits (1..65536, default 256);
// absent, the default. 1, or -1 after a line naming the key when its value
// is refused (ctx.limits then unchanged).
int ReadLimits(Context& ctx, const std::optional<std::string>& max_assembly);
// BusyPollUs into ctx.loop (0 when absent); -1, logged, when out of range.
int ReadLoopSettings(Context& ctx, const std::optional<std::string>& busy_poll);

// The optional key BlockTimeout (milliseconds, at least 3000, default
// 120000): how long either side waits for a silent peer before it gives a
// block up. 1, or -1 after the line "BlockTimeout" when its value is
// refused (the timings then unchanged).
int ReadBlockTimeout(Context& ctx, const std::optional<std::string>& timeout);

// Reads ctx.dir's Net.ini: six keys on the server (server == nullptr), eight
// on a client, and the optional pacing, limit and time-out keys on both. Sets the log
// switches as soon as the file is read. 1, or -1 (line "ReadNetConfig") when
// the file is missing or empty, a required key is absent, the socket count is
// outside 1 to 64, or an optional key holds a value out of its range.
int ReadNetConfig(Context& ctx, THostPort& local, THostPort* server, uint16_t& count);

constexpr uint16_t kMaxSockets = 64;

}  // namespace blockwire
