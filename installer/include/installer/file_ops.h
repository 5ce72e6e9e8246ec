#pragma once
// File operations the installer shares: atomic writes, digests, our own tree copy that keeps
// modes, symbolic links and timestamps, removal, path resolution and random identifiers.

#include <optional>
#include <string>
#include <vector>

namespace yarvel::installer {

std::string readFile(const std::string& path);
// Writes every byte to a descriptor; `path` names it in the error.
void writeAll(int fd, const std::string& data, const std::string& path);
// The names in a folder, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path);
// The pieces of `text` between separators, empty pieces dropped.
std::vector<std::string> splitNonEmpty(const std::string& text, char separator);
// Writes beside the target and renames over it, so readers see the old or the new bytes.
void writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);

// SHA-256 of a file, read in 1 MiB blocks, as 64 lower-case hexadecimal digits.
std::string fileDigest(const std::string& path);
std::string bytesDigest(const std::string& data);

bool pathExists(const std::string& path);  // follows symbolic links
bool itemExists(const std::string& path);  // lstat: a link counts
bool isDirectory(const std::string& path);  // follows symbolic links
bool isSymlink(const std::string& path);
bool isExecutableFile(const std::string& path);
std::optional<unsigned> permissionsOf(const std::string& path);  // follows links; mode & 07777
void setPermissions(const std::string& path, unsigned mode);

void createDirectories(const std::string& path);
// Removes a file, link or whole folder without following links; throws when nothing is there.
void removeItem(const std::string& path);
void removeIfExists(const std::string& path);
// Moves an item; refuses to replace an existing destination.
void moveItem(const std::string& from, const std::string& to);
// Copies a tree keeping modes, symbolic links (as links) and timestamps.
void copyTree(const std::string& from, const std::string& to);

// "." and ".." removed, no trailing slash; symbolic links left alone.
std::string standardizePath(const std::string& path);
// Symbolic links resolved as far as the path exists; the missing rest appended.
std::string resolveSymlinks(const std::string& path);
std::string parentPath(const std::string& path);
std::string lastComponent(const std::string& path);
std::string joinPath(const std::string& base, const std::string& relative);

// A fresh random UUID, upper case, 8-4-4-4-12.
std::string uuidText();

bool validUtf8(const std::string& text);

std::string base64Encode(const std::string& data);
std::string base64Decode(const std::string& text);

}  // namespace yarvel::installer
