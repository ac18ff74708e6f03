// The rule by which "%d" scans a text, written out on its own for the fuzz targets to hold the
// tools' scans to: white space skipped, then an optional sign and decimal digits, anything after
// them ignored. One value converts exactly when at least one digit follows the sign.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

// What "%d" makes of a text: whether a value converts, and the value where it fits an int (the
// scan's result is undefined beyond that).
struct Scan {
  bool converts = false;
  bool fits = false;
  int value = 0;
};

// True for the white space the scan skips (isspace in the C locale).
inline bool isScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline Scan scanDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isScanSpace(text[i])) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  int64_t magnitude = 0;
  constexpr int64_t beyond = int64_t{INT_MAX} + 2;  // past every int; the digits after it are moot
  Scan scan;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    scan.converts = true;
    if (magnitude < beyond) magnitude = magnitude * 10 + (text[i] - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  scan.fits = scan.converts && value >= INT_MIN && value <= INT_MAX;
  if (scan.fits) scan.value = static_cast<int>(value);
  return scan;
}
