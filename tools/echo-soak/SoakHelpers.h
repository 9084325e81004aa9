/*
 * Gives the scenario files the payload limit, random draws from a generator the caller passes in,
 * the length field that goes before a payload, and hex text.
 */
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Small pieces shared by the scenario files.
namespace SoakHelpers
{

// A 1024-byte message buffer minus the length field.
inline constexpr std::uint32_t kMaxPayload = 1020;

// Yields 0 to limit - 1; a limit of 0 would divide by zero.
inline std::uint32_t Below(std::mt19937_64& random, std::uint64_t limit)
{
   return static_cast<std::uint32_t>(random() % limit);
}

// Below draws 0 to 99, so 0 percent never holds and 100 always does.
inline bool Chance(std::mt19937_64& random, unsigned percent)
{
   return Below(random, 100) < percent;
}

inline void AppendLengthField(std::vector<std::uint8_t>& out, std::uint32_t length)
{
   // Network order puts the high byte first: 1020 goes out as 00 03 FC after a leading 00.
   const std::uint32_t network = htonl(length);
   const auto* bytes = reinterpret_cast<const std::uint8_t*>(&network);
   out.insert(out.end(), bytes, bytes + 4);
}

inline std::string Hex(const std::uint8_t* data, std::size_t length)
{
   std::string text;
   // Two digits, a space and the terminating zero fill the four bytes exactly.
   char byte[4];
   for (std::size_t i = 0; i < length; ++i)
   {
      std::snprintf(byte, sizeof byte, "%02X ", data[i]);
      text += byte;
   }
   return text;
}

} // namespace SoakHelpers
