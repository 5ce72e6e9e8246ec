// The project archive: opening within limits, the reader, the writer and the jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "archive/zip_reader.h"
#include "base/sha256.h"
#include "common/json_helpers.h"
#include "common/python_json.h"
#include "common/text.h"
#include "project/errors.h"
#include "project/project.h"

namespace fs = std::filesystem;

namespace yarvel::engine::project {

using archive::ZipEntry;
using archive::ZipError;
using archive::ZipReader;

namespace {

// Members and files are read in pieces of 1 MiB, so a large asset is not held in memory whole.
constexpr std::size_t kChunk = 1048576;

// Makes a comparison key, not a name to write: "Assets/A.PNG" and "assets/a.png" fold to the same
// text. Reader and writer both use it to find names that would collide on a file system that
// ignores case.
std::string casefold(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

// Returns a reference into `obj`, which must outlive its use. A value that is not an object is
// reported as a missing key too.
const Json& required(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) throw MissingKey(key);
  return obj.at(key);
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::string chunk(kChunk, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short and sets the end state; gcount tells how much of the buffer
    // is valid, so stale bytes from the previous chunk are not hashed.
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.finish_hex();
}

// A folder removed with its content when the scope ends, unless released.
class TemporaryFolder {
 public:
  TemporaryFolder(const fs::path& parent, const std::string& prefix) {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = parent / (prefix + std::to_string(seed()));
      std::error_code error;
      // create_directory returns false without an error when the folder already exists, and then
      // another number is tried. Any real error, such as a denied permission, is thrown at once
      // instead of being repeated 100 times.
      if (fs::create_directory(path_, error)) return;
      if (error) throw fs::filesystem_error("temporary folder", path_, error);
    }
    throw ProjectError("Could not create a temporary folder in " + parent.string());
  }
  // A copy would make two destructors remove the same folder.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // The error_code form keeps the destructor from throwing while another exception unwinds. If the
  // folder was renamed away, nothing is left under this path and the call does nothing.
  ~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An open project archive whose end record is within the limits.
class Archive {
 public:
  explicit Archive(const std::string& path) : reader_(open(path)) {}
  const ZipReader& get() const { return reader_; }

 private:
  // The limits are handed to the reader as a check on the end record, which states the entry count
  // and the directory size. MAX_FILES + 1 leaves room for manifest.json besides the listed files,
  // and the directory may take 2 * 16 MiB = 32 MiB.
  static ZipReader open(const std::string& path) {
    auto within_limits = [](const archive::ZipEndRecord& record) {
      if (record.entries > static_cast<std::uint64_t>(MAX_FILES + 1))
        throw ProjectError("Project contains too many files");
      if (record.directory_size > static_cast<std::uint64_t>(2 * MAX_JSON))
        throw ProjectError("Project ZIP directory is too large");
    };
    auto opened = [&] {
      try {
        return ZipReader::open(path, within_limits);
      } catch (const archive::ZipFileError& error) {
        // A failure of the file itself keeps its system error code and surfaces as a filesystem
        // error, while a malformed archive becomes a ProjectError.
        throw fs::filesystem_error("open", path, std::error_code(error.code(), std::generic_category()));
      } catch (const ZipError& error) {
        throw ProjectError(std::string("Invalid project archive: ") + error.what());
      }
    };
    std::optional<ZipReader> reader = opened();
    if (!reader) throw ProjectError("Invalid project archive");
    return std::move(*reader);
  }

  ZipReader reader_;
};

// The entry pointer refers to data held by the Archive, so a Member must not be used after its
// Archive is gone.
struct Member {
  const ZipEntry* entry;
  std::string name;  // in UTF-8
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  bool encrypted = false;
};

std::vector<Member> members(const Archive& archive) {
  std::vector<Member> out;
  for (const ZipEntry& entry : archive.get().entries())
    out.push_back({&entry, entry.text_name(), entry.uncompressed_size, entry.mode(), entry.encrypted()});
  return out;
}

// Streams a member in chunks until `visit` returns false; throws for a damaged member.
template <class Visit>
void read_member(const Archive& archive, const Member& member, Visit visit) {
  // An empty chunk marks the end of the member. Only ZipError is translated here; what `visit`
  // throws, such as a ProjectError for a wrong size, passes on as it is.
  try {
    auto stream = archive.get().stream(*member.entry);
    for (std::string chunk = stream->read(kChunk); !chunk.empty(); chunk = stream->read(kChunk))
      if (!visit(std::string_view(chunk))) break;
  } catch (const ZipError& error) {
    if (error.kind() == ZipError::Kind::oversize) throw ProjectError("Project file exceeds declared size");
    throw ProjectError(std::string("Invalid project archive: ") + error.what());
  }
}

Json parse_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("open", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return Json::parse(in);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its data, so a full disk may show up only on the flush. Testing after it
  // catches errors from the write as well.
  if (!out.flush()) throw fs::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continue a character.
// "é" is the two bytes C3 A9 and counts as 1, so the name limit is in characters, not bytes.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Files below a folder, sorted part by part.
std::vector<fs::path> sorted_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that does not exist gives an empty list, not an error.
  if (!fs::is_directory(folder, error)) return files;
  // Links are left out because is_regular_file would follow them. Directory iteration has no
  // defined order, hence the sort below.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(fs::relative(it->path(), folder));
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    // Comparing part by part keeps a folder's files together: "a/b" comes before "a-b" because "a"
    // < "a-b", whereas plain text order would put '-' before '/'.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) {
                                          return x.string() < y.string();
                                        });
  });
  return files;
}

}  // namespace

// Unpacks into a temporary folder beside the destination and renames it as the last step, so the
// destination appears only when all checks have passed. The order is: names and types of the
// members, the manifest, the contents with their digests, then the scenes and their assets. Any
// throw on the way removes the temporary folder.
Json read_project(const Json& args) {
  const fs::path source = required(args, "input").get<std::string>();
  const fs::path dest = required(args, "output").get<std::string>();
  std::error_code error;
  // symlink_status does not follow links, so even a link to nowhere counts as an existing
  // destination.
  if (fs::exists(fs::symlink_status(dest, error)))
    throw ProjectError("Project extraction destination already exists");
  fs::create_directories(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
  // The folder shares the destination's parent so that the final rename stays within one directory
  // and needs no copying.
  TemporaryFolder temp(dest.parent_path().empty() ? fs::path(".") : dest.parent_path(), "project-open-");
  const fs::path root = temp.path();

  Json manifest, native, rirura;
  std::uint64_t expanded = 0;
  {
    Archive archive(source.string());
    const std::vector<Member> list = members(archive);
    if (list.size() > static_cast<std::size_t>(MAX_FILES + 1))
      throw ProjectError("Project contains too many files");
    // Sums the sizes declared in the directory, so lack of space is reported before anything is
    // unpacked. The same sum is returned as expandedBytes.
    for (const auto& m : list) expanded += m.size;
    require_space(root.string(), expanded);
    std::set<std::string> folded;
    std::map<std::string, const Member*> by_name;
    for (const auto& m : list) {
      safe_path(m.name);
      // Names are compared case-folded, so "a.png" and "A.png" together are refused; on some file
      // systems one would overwrite the other.
      if (!folded.insert(casefold(m.name)).second) throw ProjectError("Duplicate project path");
      // 0170000 selects the file type in a Unix mode. 0 means the archive records no type and is
      // accepted, 0100000 is a regular file; links (0120000), directories and devices are refused.
      const std::uint32_t type = m.mode & 0170000;
      if (type == 0120000 || (type != 0 && type != 0100000) || m.encrypted)
        throw ProjectError("Only unencrypted regular files are allowed");
      by_name.emplace(m.name, &m);
    }
    auto manifest_member = by_name.find("manifest.json");
    if (manifest_member == by_name.end())
      throw ProjectError("There is no item named 'manifest.json' in the archive");
    // The declared size is tested before reading, and the reading below stops by itself once the
    // text passes the same limit.
    if (manifest_member->second->size > static_cast<std::uint64_t>(MAX_JSON))
      throw ProjectError("Project manifest is too large");
    std::string manifest_text;
    read_member(archive, *manifest_member->second, [&](std::string_view chunk) {
      manifest_text.append(chunk);
      return manifest_text.size() <= static_cast<std::size_t>(MAX_JSON);
    });
    manifest = Json::parse(manifest_text);
    if (!manifest.is_object()) throw ProjectError("Project manifest is not an object");
    // An absent key becomes null, which fails the comparison below and gives the version message
    // instead of a lookup error.
    const Json format = manifest.value("format", Json());
    const Json schema = manifest.value("schema", Json());
    // The integer test must come before the conversion; a schema of 1.0 is a float and is refused.
    if (format != FORMAT || !schema.is_number_integer() || schema.get<std::int64_t>() != SCHEMA)
      throw ProjectError("Unsupported Rirura project version");
    // A manifest without capabilities is accepted as needing none, while a single unknown entry
    // refuses the project.
    const Json capabilities = manifest.value("capabilities", Json::array());
    if (!capabilities.is_array()) throw ProjectError("This project requires unsupported capabilities");
    for (const auto& c : capabilities)
      if (c != "rirura-scene-v1" && c != "yarvel-native-scene-v1")
        throw ProjectError("This project requires unsupported capabilities");
    // The two scene paths are fixed because they are opened below by these exact names.
    if (manifest.value("native_scene", Json()) != "scene/native.json" ||
        manifest.value("rirura_spec", Json()) != "scene/rirura.json")
      throw ProjectError("Unsupported project scene layout");
    const Json name = manifest.value("name", Json());
    if (!name.is_string() || common::strip_blanks(name.get<std::string>()).empty() ||
        code_points(name.get<std::string>()) > 120)
      throw ProjectError("Invalid project name");
    const Json files = manifest.value("files", Json::array());
    // The manifest does not list itself, so 10 listed files need 11 members. As the loop below
    // accepts only distinct names that exist in the archive, equal counts mean that no member is
    // left undeclared.
    if (!files.is_array() || files.size() + 1 != list.size())
      throw ProjectError("Project file manifest is incomplete");
    std::set<std::string> declared;
    for (const auto& record : files) {
      const std::string path = required(record, "path").get<std::string>();
      safe_path(path);
      // Repeats are found case-folded, but the lookup below needs the exact spelling of the
      // member.
      if (path == "manifest.json" || !declared.insert(casefold(path)).second)
        throw ProjectError("Duplicate declared file");
      auto member = by_name.find(path);
      if (member == by_name.end())
        throw ProjectError("There is no item named '" + path + "' in the archive");
      const Json& bytes = required(record, "bytes");
      const Json& sha = required(record, "sha256");
      // The digest must be 64 lower-case hex digits, because it is later compared as text with the
      // computed one.
      bool hex = sha.is_string() && sha.get<std::string>().size() == 64;
      if (hex)
        for (char c : sha.get<std::string>()) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      // The type is tested before the value is read, and the sign before the cast: -1 turned into
      // an unsigned number would be a huge size.
      if (!(bytes.is_number_integer() && !bytes.is_boolean()) || !hex ||
          bytes.get<std::int64_t>() < 0 ||
          static_cast<std::uint64_t>(bytes.get<std::int64_t>()) != member->second->size)
        throw ProjectError("Invalid project file identity");
      // Scene files are parsed whole in memory, so they get the JSON limit; other files are
      // streamed and do not need it.
      if (path.rfind("scene/", 0) == 0 && member->second->size > static_cast<std::uint64_t>(MAX_JSON))
        throw ProjectError("Scene description is too large");
    }
    // Writing starts only after every record has passed the loop above, so a bad record late in
    // the manifest leaves no half-unpacked files.
    for (const auto& record : files) {
      const std::string path = record["path"].get<std::string>();
      const auto declared_bytes = static_cast<std::uint64_t>(record["bytes"].get<std::int64_t>());
      const fs::path target = root / path;
      fs::create_directories(target.parent_path());
      // O_EXCL makes the call fail if the file already exists, and O_NOFOLLOW if the last part of
      // the path is a link, so existing content is not overwritten.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) throw fs::filesystem_error("create", target, std::error_code(errno, std::generic_category()));
      // Closes the descriptor at the end of each turn and also when the reading or a check throws.
      std::unique_ptr<int, void (*)(int*)> close_guard(new int(fd), [](int* f) { ::close(*f); delete f; });
      std::uint64_t total = 0;
      Sha256 sha;
      read_member(archive, *by_name.at(path), [&](std::string_view chunk) {
        total += chunk.size();
        // Tested before the write, so the file on disk never grows beyond its declared size.
        if (total > declared_bytes) throw ProjectError("Project file exceeds declared size");
        sha.update(chunk);
        // write may accept fewer bytes than offered; the loop goes on with the remainder until the
        // chunk is used up.
        for (std::string_view rest = chunk; !rest.empty();) {
          const ssize_t n = ::write(fd, rest.data(), rest.size());
          if (n < 0) throw fs::filesystem_error("write", target, std::error_code(errno, std::generic_category()));
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      });
      // The size test catches a member that ends early, which the test inside the visitor cannot
      // see.
      if (total != declared_bytes || sha.finish_hex() != record["sha256"].get<std::string>())
        throw ProjectError("Project checksum failed: " + path);
    }
  }
  native = parse_json_file(root / "scene/native.json");
  rirura = parse_json_file(root / "scene/rirura.json");
  // A key whose value is null or empty does not count as a checkpoint; only a truthy value refuses
  // the project.
  if ((native.is_object() && native.contains("manipulationCheckpoint") &&
       common::truthy(native["manipulationCheckpoint"])) ||
      (rirura.is_object() && rirura.contains("manipulation") && common::truthy(rirura["manipulation"])))
    throw ProjectError("Executable task checkpoints cannot be opened from a project");
  const std::string root_text = root.string();
  auto require = [&](const Json& value, const std::optional<std::string>& key) {
    return require_asset(root_text, value, key);
  };
  // The rebuilt trees are discarded. Both walks run only for require_asset, which throws when a
  // value does not pass.
  walk(native, require);
  walk(rirura, require);
  const auto refs = referenced_paths({native, rirura});
  const std::vector<std::string> warnings = validate_assets(root_text, {refs.begin(), refs.end()});
  const fs::path absolute_dest = fs::absolute(dest).lexically_normal();
  // The returned snapshot points to the final destination and not to the temporary folder, which
  // is about to be renamed. With the destination /w/p, "assets/a.usd" becomes "/w/p/assets/a.usd".
  // The native.json on disk keeps its relative paths.
  const Json snapshot = walk(native, [&](const Json& value, const std::optional<std::string>&) {
    if (value.is_string() && value.get<std::string>().rfind("assets/", 0) == 0)
      return Json((absolute_dest / safe_path(value.get<std::string>())).string());
    return value;
  });
  // The loop above unpacks only listed files, and the manifest is not one of them, so it is
  // written here from the parsed tree.
  write_bytes(root / "manifest.json", json_bytes(manifest));
  // Must stay after the last check, since from here on the project is visible to others. The
  // temporary folder's destructor then finds its path gone.
  fs::rename(root, dest);
  Json result = Json::object();
  result["name"] = manifest["name"];
  result["schema"] = SCHEMA;
  result["root"] = dest.string();
  result["snapshot"] = snapshot;
  result["warnings"] = warnings;
  result["expandedBytes"] = expanded;
  return result;
}

namespace {

// The project file registry: absolute paths in the workspace or a named root become package
// paths under "assets/".
class ProjectFiles {
 public:
  // The workspace and the roots are made absolute with existing links resolved, as relative does
  // with each path, so that containment can be decided by comparing path parts.
  explicit ProjectFiles(const Json& args) {
    workspace_ = fs::weakly_canonical(fs::absolute(required(args, "workspace").get<std::string>()));
    if (args.contains("roots") && args["roots"].is_object())
      for (auto it = args["roots"].begin(); it != args["roots"].end(); ++it)
        roots_.emplace_back(it.key(), fs::weakly_canonical(fs::absolute(it->get<std::string>())));
  }
  // Returns the package path of a file and, as a side effect, registers the folder or file to be
  // packed for it. With the workspace /w, "/w/robot/meshes/a.stl" registers /w/robot and returns
  // "./workspace_files/robot/meshes/a.stl". The workspace is tried before the named roots, and
  // nullopt means that none of them contains the path.
  std::optional<std::string> relative(const std::string& path) {
    const fs::path p = fs::weakly_canonical(fs::absolute(path));
    if (auto rel = below(p, workspace_)) {
      // The whole top-level entry of the workspace is registered, so files beside the referenced
      // one are candidates for packing too.
      const fs::path top = *rel->begin();
      add(workspace_ / top, "workspace_files/" + top.string());
      return "./workspace_files/" + rel->generic_string();
    }
    for (const auto& [name, root] : roots_) {
      auto rel = below(p, root);
      if (!rel) continue;
      // From this root only the referenced file itself is packed, not its neighbours; a folder
      // gives nullopt.
      if (name == "generated_geometry") {
        if (!fs::is_regular_file(p)) return std::nullopt;
        add(p, "dependencies/" + name + "/" + rel->generic_string());
      } else {
        // A referenced folder is registered as it is, and a file by its parent folder. For a file
        // directly in the root `folder` is empty, and the whole root is registered.
        const fs::path folder = fs::is_directory(p) ? *rel : rel->parent_path();
        add(root / folder, "dependencies/" + name + (folder.empty() ? "" : "/" + folder.generic_string()));
      }
      return "./dependencies/" + name + "/" + rel->generic_string();
    }
    return std::nullopt;
  }
  const std::vector<std::pair<fs::path, std::string>>& packages() const { return packages_; }

 private:
  // With the root /w, "/w/a" gives "a", while "/w2" gives "../w2" and is outside. The root itself
  // gives "." and does not count as below.
  static std::optional<fs::path> below(const fs::path& p, const fs::path& root) {
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel;
  }
  void add(const fs::path& source, const std::string& package) {
    // The same source is kept once, however many paths in the scene lead to it.
    for (const auto& [s, pkg] : packages_)
      if (s == source) return;
    packages_.emplace_back(source, package);
  }
  fs::path workspace_;
  std::vector<std::pair<std::string, fs::path>> roots_;
  std::vector<std::pair<fs::path, std::string>> packages_;
};

// The name is compared in lower case, so "Arm.STL" counts as ".stl". A name such as ".usd" or one
// ending in a dot has no suffix. Files whose names start with license, copying or notice are
// packed whatever their suffix.
bool packaged_name(const fs::path& file) {
  std::string name = file.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto dot = name.rfind('.');
  const std::string suffix = dot == std::string::npos || dot == 0 || dot + 1 == name.size() ? "" : name.substr(dot);
  return ASSET_SUFFIXES.count(suffix) || name.rfind("license", 0) == 0 ||
         name.rfind("copying", 0) == 0 || name.rfind("notice", 0) == 0;
}

void copy_content(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  if (!out.flush()) throw fs::filesystem_error("copy", from, to, std::make_error_code(std::errc::io_error));
}

}  // namespace

// Turns a scene into a self-contained archive: robot definitions are embedded, absolute paths
// become package paths, and files are staged in a temporary folder. That folder is checked as the
// reader checks an opened project, then listed with digests and zipped under a partial name. The
// output name appears only with the final rename, so a failed save leaves no archive under it.
Json write_project(const Json& args, const std::optional<Json>& captured) {
  const std::string name = common::strip_blanks(args.value("name", Json("Rirura Project")).get<std::string>());
  if (name.empty() || code_points(name) > 120) throw ProjectError("Use a project name of 1–120 characters");
  Json snapshot = required(args, "snapshot");
  if (snapshot.is_object() && snapshot.contains("manipulationCheckpoint") &&
      common::truthy(snapshot["manipulationCheckpoint"]))
    throw ProjectError(
        "End the live manipulation task before saving a portable scene; select checkpoint files separately");
  Json spec = Json::object();
  // Without a capture the spec stays an empty object. It is still written as scene/rirura.json,
  // because the reader requires that file.
  if (captured && captured->is_object() && captured->contains("rirura") && (*captured)["rirura"].is_object())
    spec = (*captured)["rirura"];
  if (!spec.empty()) spec["physics_backend"] = "auto";
  std::map<std::string, Json> layouts;
  if (spec.contains("robots") && spec["robots"].is_array())
    for (const auto& entry : spec["robots"])
      if (entry.is_object() && entry.contains("layout_id") && entry["layout_id"].is_string())
        layouts[entry["layout_id"].get<std::string>()] = entry;
  const common::DumpOptions plain{.sort_keys = false, .ensure_ascii = true, .allow_nan = true};
  if (snapshot.contains("robots") && snapshot["robots"].is_array())
    for (auto& robot : snapshot["robots"]) {
      const std::string id = robot.value("id", Json("")).is_string() ? robot.value("id", std::string()) : "";
      std::string upper = id, lower = id;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const Json* entry = nullptr;
      // Layouts are looked up with the identifier in upper case first and then in lower case: "r1"
      // tries "robot:R1" and then "robot:r1". An empty entry is passed over.
      for (const auto& candidate : {"robot:" + upper, "robot:" + lower}) {
        auto it = layouts.find(candidate);
        if (it != layouts.end() && common::truthy(it->second)) {
          entry = &it->second;
          break;
        }
      }
      // A captured definition replaces one already in the snapshot. Without a capture the existing
      // one is kept, so a scene can be saved without an engine; with neither, the robot could not
      // be rebuilt and the save stops.
      if (entry && entry->contains("robot") && common::truthy((*entry)["robot"])) {
        robot["projectDefinition"] = common::python_dumps((*entry)["robot"], plain);
      } else if (!(robot.contains("projectDefinition") && common::truthy(robot["projectDefinition"]))) {
        throw ProjectError("The robot is not ready to save: " +
                           (robot.contains("name") && robot["name"].is_string() ? robot["name"].get<std::string>()
                                                                                : std::string("Robot")));
      }
    }
  if (spec.contains("scene") && common::truthy(spec["scene"]))
    snapshot["projectSceneDefinition"] = common::python_dumps(spec["scene"], plain);

  ProjectFiles registry(args);
  // Rewrites one leaf and, through the registry, records what must be packed for it. An absolute
  // path is accepted only under a key in PATH_KEYS; anywhere else it would stay tied to this
  // machine, so the save is refused.
  auto portable = [&](const Json& value, const std::optional<std::string>& key) -> Json {
    if (!value.is_string()) return value;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && text[0] == '/') {
      if (!key || !PATH_KEYS.count(*key)) throw ProjectError("An unsupported absolute path is present in the scene");
      std::error_code error;
      if (!fs::exists(text, error))
        throw ProjectError("A scene dependency is missing: " + fs::path(text).filename().string());
      const auto mapped = registry.relative(text);
      if (!mapped)
        throw ProjectError("A scene dependency is outside registered asset folders: " +
                           fs::path(text).filename().string());
      // Drops the "./" that the registry puts in front: "./workspace_files/robot/a.stl" becomes
      // "assets/workspace_files/robot/a.stl".
      return "assets/" + (mapped->rfind("./", 0) == 0 ? mapped->substr(2) : *mapped);
    }
    // Remote addresses are refused only under path keys; in other fields, such as a description,
    // they are ordinary text.
    if (key && PATH_KEYS.count(*key) &&
        (text.rfind("http:", 0) == 0 || text.rfind("https:", 0) == 0 || text.rfind("omniverse:", 0) == 0))
      throw ProjectError("Download scene dependencies before saving this project");
    return value;
  };
  // Both walks must finish before registry.packages() is read below, because they are what fills
  // it.
  snapshot = walk(snapshot, portable);
  spec = walk(spec, portable);

  const fs::path output = required(args, "output").get<std::string>();
  const fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  fs::create_directories(parent);
  std::error_code error;
  if (fs::exists(fs::symlink_status(output, error))) throw ProjectError("Project output already exists");
  TemporaryFolder temp(parent, "project-");
  const fs::path root = temp.path();
  fs::create_directories(root / "scene");
  for (const auto& [file, tree] : {std::pair<const char*, const Json*>{"native", &snapshot}, {"rirura", &spec}}) {
    const std::string bytes = json_bytes(*tree);
    // The reader refuses scene files above the same limit, so a larger one must not be saved.
    if (bytes.size() > static_cast<std::size_t>(MAX_JSON)) throw ProjectError("Scene description exceeds 16 MiB");
    write_bytes(root / "scene" / (std::string(file) + ".json"), bytes);
  }
  for (const auto& [source, package] : registry.packages()) {
    // A package is either one file or a folder. For a single file the base is its parent, so that
    // the joins and the containment test below work the same way for both.
    const bool single = fs::is_regular_file(source);
    const fs::path base = single ? source.parent_path() : source;
    std::vector<fs::path> candidates;
    if (single) {
      candidates.push_back(source.filename());
    } else {
      candidates = sorted_files(source);
    }
    const fs::path real_base = fs::weakly_canonical(base);
    for (const auto& rel : candidates) {
      const fs::path full = base / rel;
      // symlink_status looks at the entry itself, so links are skipped and not followed.
      if (!fs::is_regular_file(fs::symlink_status(full))) continue;
      bool hidden = false;
      for (const auto& part : rel) hidden = hidden || part.string().rfind('.', 0) == 0;
      const fs::path real = fs::weakly_canonical(full);
      // Skips without an error: files with a part of their path starting with a dot, files that
      // resolve outside the package, and kinds that are not packed. If the scene needs one of
      // them, the checks on the staged folder below have to report it.
      if (hidden || real.lexically_relative(real_base).string().rfind("..", 0) == 0 || !packaged_name(full)) continue;
      const std::string project_path = "assets/" + package + (single ? "" : "/" + rel.generic_string());
      safe_path(project_path);
      require_space(root.string(), fs::file_size(full));
      // When a folder and one of its subfolders are both registered from the same root, their
      // files map to the same project path and the second copy rewrites the first.
      copy_content(full, root / project_path);
    }
  }
  if (args.contains("selected_files") && args["selected_files"].is_array()) {
    int n = 0;
    for (const auto& item : args["selected_files"]) {
      ++n;
      const fs::path file = item.get<std::string>();
      // is_regular_file follows links, so the link test is needed separately. Unlike package
      // content, an unsuitable selected file stops the save, because the user chose it explicitly.
      if (fs::is_symlink(file) || !fs::is_regular_file(file) || file.filename().string().rfind('.', 0) == 0)
        throw ProjectError("Select a regular project file");
      const std::string project_path = "files/" + std::to_string(n) + "/" + file.filename().string();
      safe_path(project_path);
      require_space(root.string(), fs::file_size(file));
      copy_content(file, root / project_path);
    }
  }
  const std::string root_text = root.string();
  auto require = [&](const Json& value, const std::optional<std::string>& key) {
    return require_asset(root_text, value, key);
  };
  // The same checks as in read_project, run on the staged files, so a scene with broken references
  // fails while saving and not when somebody opens it.
  walk(snapshot, require);
  walk(spec, require);
  const auto refs = referenced_paths({snapshot, spec});
  const std::vector<std::string> warnings = validate_assets(root_text, {refs.begin(), refs.end()});
  Json records = Json::array();
  std::set<std::string> folded;
  std::uint64_t expanded = 0;
  // Runs before manifest.json is written, so the list holds every staged file except the manifest,
  // which is the count the reader expects.
  for (const auto& rel : sorted_files(root)) {
    const std::string path = rel.generic_string();
    safe_path(path);
    // Catches names that differ only in case, which this file system may allow but the reader
    // refuses.
    if (!folded.insert(casefold(path)).second)
      throw ProjectError("Asset names collide on another platform: " + path);
    const auto bytes = fs::file_size(root / rel);
    expanded += bytes;
    records.push_back(Json{{"path", path}, {"bytes", bytes}, {"sha256", file_digest(root / rel)}});
  }
  if (records.size() > static_cast<std::size_t>(MAX_FILES)) throw ProjectError("Project contains too many files");
  Json manifest = Json::object();
  manifest["format"] = FORMAT;
  manifest["schema"] = SCHEMA;
  manifest["name"] = name;
  manifest["created_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  manifest["native_scene"] = "scene/native.json";
  manifest["rirura_spec"] = "scene/rirura.json";
  manifest["files"] = records;
  manifest["capabilities"] = {"rirura-scene-v1", "yarvel-native-scene-v1"};
  manifest["warnings"] = warnings;
  manifest["platform_notes"] =
      "Assets and Rirura scene data are portable; GPU solvers and rendering depend on the receiving "
      "platform. Scripts are files only and are never run on open.";
  const std::string manifest_bytes = json_bytes(manifest);
  if (manifest_bytes.size() > static_cast<std::size_t>(MAX_JSON)) throw ProjectError("Project manifest exceeds 16 MiB");
  write_bytes(root / "manifest.json", manifest_bytes);
  // Adds the manifest, so the total covers all archive members, as the reader's expandedBytes
  // does.
  expanded += manifest_bytes.size();

  fs::path partial = output;
  // The extension is replaced, not appended: "room.zip" is written as "room.partial" in the same
  // folder, so the rename at the end needs no copying.
  partial.replace_extension(".partial");
  // Removes the unfinished archive if anything below throws. It is declared before the zip handle,
  // which is discarded before this destructor runs.
  struct PartialGuard {
    fs::path path;
    ~PartialGuard() {
      std::error_code e;
      fs::remove(path, e);
    }
  } partial_guard{partial};
  int code = 0;
  zip_t* z = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw ProjectError("Could not write the project archive " + partial.string());
  try {
    // Lists the folder a second time, because it now also holds manifest.json.
    for (const auto& rel : sorted_files(root)) {
      const fs::path full = root / rel;
      // libzip reads the file only in zip_close, so the staged files must stay in place until
      // then.
      zip_source_t* data = zip_source_file(z, full.c_str(), 0, -1);
      if (!data) throw ProjectError(std::string("Could not add to the project archive: ") + zip_strerror(z));
      const zip_int64_t index = zip_file_add(z, rel.generic_string().c_str(), data, ZIP_FL_ENC_UTF_8);
      // After a failed add the source still belongs to the caller and must be freed; after a
      // successful one the archive owns it.
      if (index < 0) {
        zip_source_free(data);
        throw ProjectError(std::string("Could not add to the project archive: ") + zip_strerror(z));
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
      // The upper 16 bits hold the Unix mode: a regular file with permissions 0644. This is a type
      // that the reader accepts.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
    }
  } catch (...) {
    // Frees the handle without writing; the guard then removes whatever exists under the partial
    // name.
    zip_discard(z);
    throw;
  }
  // The compression and writing happen here, so a full disk shows up at this point. A failed close
  // leaves the handle open: the message is copied first, since discarding frees it.
  if (zip_close(z) != 0) {
    const std::string text = zip_strerror(z);
    zip_discard(z);
    throw ProjectError("Could not write the project archive: " + text);
  }
  fs::rename(partial, output);
  Json result = Json::object();
  result["url"] = output.lexically_normal().string();
  result["name"] = name;
  result["schema"] = SCHEMA;
  result["warnings"] = warnings;
  result["expandedBytes"] = expanded;
  return result;
}

namespace {

// The mutex guards the map against job threads and pollers. As keys are JSON text, the number 1
// and the string "1" are different jobs.
struct Jobs {
  std::mutex lock;
  std::map<std::string, Json> records;  // keyed by the identifier's JSON text
};
Jobs& jobs() {
  // Created on first use, which the language makes thread-safe, and shared by all callers.
  static Jobs table;
  return table;
}

}  // namespace

void register_job(const Json& job) {
  auto& table = jobs();
  std::lock_guard<std::mutex> hold(table.lock);
  // emplace does not replace an existing record, so the identifier is refused in whatever state it
  // is, also when finished but not yet collected.
  if (!table.records.emplace(job.dump(), Json{{"status", "building"}}).second)
    throw ProjectError("Project operation already running");
}

void forget_job(const Json& job) {
  auto& table = jobs();
  std::lock_guard<std::mutex> hold(table.lock);
  // Erasing an unknown identifier does nothing.
  table.records.erase(job.dump());
}

Json start_job(const Json& args, const std::string& operation, const std::optional<Json>& captured) {
  const Json job = required(args, "job");
  {
    auto& table = jobs();
    std::lock_guard<std::mutex> hold(table.lock);
    // Keeps the record made by register_job and adds one for a caller that did not register first,
    // so the job can be polled at once either way.
    if (!table.records.count(job.dump())) table.records.emplace(job.dump(), Json{{"status", "building"}});
  }
  // The thread is detached and outlives this call, so it captures copies of everything and no
  // references.
  std::thread([args, operation, captured, key = job.dump()]() {
    Json record;
    try {
      // Anything other than "save" is treated as an open.
      const Json result = operation == "save" ? write_project(args, captured) : read_project(args);
      record = Json{{"status", "ready"}, {"result", result}};
    } catch (const std::exception& e) {
      record = Json{{"status", "failed"}, {"message", e.what()}};
    }
    auto& table = jobs();
    // The lock is taken only to store the finished record and not during the work, so polling does
    // not wait for a long save.
    std::lock_guard<std::mutex> hold(table.lock);
    table.records[key] = record;
  }).detach();
  return Json{{"status", "building"}};
}

Json job_status(const Json& args) {
  const Json job = required(args, "job");
  auto& table = jobs();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.records.find(job.dump());
  if (it == table.records.end()) throw MissingKey(job.is_string() ? job.get<std::string>() : job.dump());
  // The record is copied before the erase, which invalidates the iterator. A finished job is thus
  // handed out once, after which its identifier is free again; a running one stays in the table.
  Json record = it->second;
  if (record["status"] != "building") table.records.erase(it);
  return record;
}

}  // namespace yarvel::engine::project
