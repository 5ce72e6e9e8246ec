#pragma once
// Reading a tar archive's member headers (plain or gzip-compressed) before anything is unpacked.

#include <string>
#include <vector>

namespace yarvel::installer {

struct TarMember {
  std::string name;
  char type = '0';         // the header's type flag
  std::string link_target;  // for symbolic and hard links
};

// Every member of the archive in order; throws std::runtime_error on a damaged archive.
std::vector<TarMember> listTarMembers(const std::string& archive);

// True when unpacking `member` into a folder cannot write outside `root` inside it: a relative
// name below `root` without "..", a regular file, folder or a symbolic link whose target stays
// inside `root` (relative, no ".." piece). Hard links, devices, FIFOs and unknown kinds are unsafe.
bool safeTarMember(const TarMember& member, const std::string& root);

}  // namespace yarvel::installer
