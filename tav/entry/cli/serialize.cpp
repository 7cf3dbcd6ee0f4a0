#include "tav/entry/cli/serialize.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "tav/entry/cli/width.h"

namespace tav::entry::cli {
namespace {

// Big enough for any double in fixed notation (DBL_MAX has 309 digits, the
// smallest subnormal 5e-324 has 324 decimals).
constexpr size_t kFloatBuffer = 400;

template <class... Args>
void appendNumber(std::string& out, Args... args) {
  std::array<char, kFloatBuffer> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), args...);
  out.append(buffer.data(), result.ptr);
}

// The system's records use the zero time point for "never" (a node that has
// not pinged yet); it shows as the zero date, not as the Unix epoch.
bool isZero(Time time) { return time.time_since_epoch().count() == 0; }

// Local calendar time of the whole second at or before `time`.
std::tm localTime(Time time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

void appendFormatted(std::string& out, const char* format, auto... args) {
  std::array<char, 64> buffer;
  const int n = std::snprintf(buffer.data(), buffer.size(), format, args...);
  if (n > 0) out.append(buffer.data(), std::min(static_cast<size_t>(n), buffer.size() - 1));
}

void appendTwoDigits(std::string& out, int n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

// Written by hand: a node list formats one date per row, and snprintf was
// a third of the time of rendering it.
void appendDate(std::string& out, const std::tm& tm, char separator) {
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    appendTwoDigits(out, year / 100);
    appendTwoDigits(out, year % 100);
  } else {
    appendFormatted(out, "%04d", year);
  }
  out.push_back('-');
  appendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  appendTwoDigits(out, tm.tm_mday);
  out.push_back(separator);
  appendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_sec);
}

// Characters (code points) of UTF-8 text, an invalid byte counting as one:
// map keys are padded by characters, not by display columns.
size_t characterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 1;
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        length = 1;
        break;
      }
    }
    i += length;
    ++count;
  }
  return count;
}

// Writes one table row at p and returns the end of what it wrote.
char* writeRow(char* p, const Rows& rows, size_t row, std::span<const size_t> widths,
               std::span<const size_t> cell_widths) {
  const size_t cells = rows.CellCount(row);
  for (size_t column = 0; column < widths.size(); ++column) {
    *p++ = '|';
    *p++ = ' ';
    size_t width = 0;
    if (column < cells) {
      const std::string_view text = rows.Text(row, column);
      p = std::copy(text.begin(), text.end(), p);
      width = cell_widths[column];
    }
    p = std::fill_n(p, widths[column] - width + 1, ' ');
  }
  *p++ = '|';
  *p++ = '\n';
  return p;
}

}  // namespace

Rows::Rows() : text_(util::pool::GetBuffer()) {}

Rows::~Rows() { util::pool::PutBuffer(std::move(text_)); }

void printBorder(std::string& buffer, std::span<const size_t> widths) {
  for (size_t width : widths) {
    buffer.push_back('+');
    buffer.append(width + 2, '-');
  }
  buffer.append("+\n");
}

std::string printArray(const Rows& rows) {
  size_t columns = 0;
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    columns = std::max(columns, rows.CellCount(row));
  }
  // Display widths of every cell, row by row, measured once.
  std::vector<size_t> widths(columns, 0);
  std::vector<size_t> cell_widths;
  std::vector<size_t> row_offsets;
  row_offsets.reserve(rows.RowCount());
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    row_offsets.push_back(cell_widths.size());
    for (size_t column = 0; column < rows.CellCount(row); ++column) {
      const size_t width = DisplayWidth(rows.Text(row, column));
      cell_widths.push_back(width);
      widths[column] = std::max(widths[column], width);
    }
  }
  // Every line is as long as a border line; the cells' bytes may exceed
  // their columns (wide characters), by the bytes beyond their widths.
  detail::PooledBuffer buffer;
  std::string& out = *buffer;
  printBorder(out, widths);
  const size_t border = out.size();
  size_t size = border * (rows.RowCount() + (rows.RowCount() > 0 ? 3 : 2));
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    for (size_t column = 0; column < rows.CellCount(row); ++column) {
      size += rows.Text(row, column).size() - cell_widths[row_offsets[row] + column];
    }
  }
  out.resize(size);
  char* p = out.data() + border;
  for (size_t row = 0; row < rows.RowCount(); ++row) {
    p = writeRow(p, rows, row, widths,
                 std::span(cell_widths).subspan(row_offsets[row], rows.CellCount(row)));
    if (row == 0) p = std::copy_n(out.data(), border, p);
  }
  p = std::copy_n(out.data(), border, p);
  assert(p == out.data() + out.size());
  return out;
}

namespace detail {

void AppendInt(std::string& out, int64_t value) { appendNumber(out, value); }

void AppendUint(std::string& out, uint64_t value) { appendNumber(out, value); }

void AppendPlainFloat(std::string& out, double value) {
  appendNumber(out, value, std::chars_format::fixed);
}

void AppendCellFloat(std::string& out, double value) {
  appendNumber(out, value, std::chars_format::fixed, 2);
}

void AppendGeneralFloat(std::string& out, double value) {
  appendNumber(out, value, std::chars_format::general);
}

void AppendGeneralFloat(std::string& out, float value) {
  appendNumber(out, value, std::chars_format::general);
}

void AppendDateTime(std::string& out, Time time) {
  if (isZero(time)) {
    out.append("0001-01-01 00:00:00");
    return;
  }
  appendDate(out, localTime(time), ' ');
}

void AppendRfc3339(std::string& out, Time time) {
  if (isZero(time)) {
    out.append("0001-01-01T00:00:00Z");
    return;
  }
  const std::tm tm = localTime(time);
  appendDate(out, tm, 'T');
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      time - std::chrono::floor<std::chrono::seconds>(time));
  if (nanoseconds.count() != 0) {
    std::array<char, 16> digits;
    std::snprintf(digits.data(), digits.size(), ".%09lld",
                  static_cast<long long>(nanoseconds.count()));
    std::string_view fraction(digits.data(), 10);
    out.append(fraction.substr(0, fraction.find_last_not_of('0') + 1));
  }
  if (tm.tm_gmtoff == 0) {
    out.push_back('Z');
    return;
  }
  const long minutes = (tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff) / 60;
  appendFormatted(out, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

void AppendHardwareAddr(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
}

void AppendUpper(std::string& out, std::string_view name) {
  for (char c : name) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

std::string MapLines(std::span<const std::pair<std::string, std::string>> entries) {
  // Index of the entry whose value each line shows, in first-seen key order.
  std::vector<size_t> lines;
  lines.reserve(entries.size());
  std::unordered_map<std::string_view, size_t> line_of_key;
  size_t key_width = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto [it, added] = line_of_key.try_emplace(entries[i].first, lines.size());
    if (added) {
      lines.push_back(i);
      key_width = std::max(key_width, DisplayWidth(entries[i].first));
    } else {
      lines[it->second] = i;
    }
  }
  const size_t width = key_width + 4;
  PooledBuffer buffer;
  std::string& out = *buffer;
  for (size_t i : lines) {
    const auto& [key, value] = entries[i];
    out.append(key);
    const size_t characters = characterCount(key);
    if (characters < width) out.append(width - characters, ' ');
    out.push_back(' ');
    out.append(value);
    out.push_back('\n');
  }
  return out;
}

}  // namespace detail
}  // namespace tav::entry::cli
