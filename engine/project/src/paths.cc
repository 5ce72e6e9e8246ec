// Project paths, JSON bytes and free space.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "common/python_json.h"
#include "project/errors.h"
#include "project/project.h"

namespace yarvel::engine::project {

namespace {

// Only the text before the first dot is compared, in lower case, so "NUL.txt" is caught as "nul".
// "com1" to "com9" and "lpt1" to "lpt9" match; "com0" and "com10" don't.
bool reserved_device_name(std::string part) {
  for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto dot = part.find('.');
  const std::string head = part.substr(0, dot);
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return true;
  return head.size() == 4 && (head.compare(0, 3, "com") == 0 || head.compare(0, 3, "lpt") == 0) &&
         head[3] >= '1' && head[3] <= '9';
}


}  // namespace

// Hands back the caller's own string by reference, so the result lives no longer than the
// argument.
const std::string& safe_path(const std::string& value) {
  if (value.empty()) throw ProjectError("Invalid project path");
  // Reading bytes as unsigned keeps UTF-8 bytes from 128 up out of the control-character test.
  for (unsigned char c : value)
    if (c < 32 || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
        c == '?' || c == '*')
      throw ProjectError("Invalid project path");
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('/', start);
    const std::string part = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part covers a leading, doubled or trailing slash: "a/" leaves "" after its last
    // separator. The leading-dot test also refuses hidden names such as ".git".
    if (part.empty() || part == "." || part == ".." || part[0] == '.' || part.back() == ' ' ||
        part.back() == '.' || reserved_device_name(part))
      throw ProjectError("Unsafe project path: " + value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return value;
}

// Sorted keys make the text independent of the order in which members were inserted.
std::string json_bytes(const Json& value) {
  return common::python_dumps(value, {.sort_keys = true, .ensure_ascii = false, .allow_nan = false});
}

void require_space(const std::string& directory, std::uint64_t needed) {
  struct statvfs info {};
  if (statvfs(directory.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), directory);
  // f_bavail counts blocks open to unprivileged processes, in units of f_frsize; widening first
  // keeps the product in 64 bits.
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (needed > free)
    throw ProjectError("Not enough space on this device. Need " + common::python_grouped(static_cast<std::int64_t>(needed)) + " bytes, with " +
                       common::python_grouped(static_cast<std::int64_t>(free)) + " bytes available.");
}

}  // namespace yarvel::engine::project
