/*
 * Turns a checkpoint archive into a tree of values held by a node arena. The load function opens
 * the file as a zip, finds its pickle, decides whether the archive is a TorchScript export and
 * checks sizes from the zip directory alone; only then does it inflate and unpickle. An export
 * goes on only if the digest of the whole file is in the release table, and its module is then
 * reshaped into the dictionary layout of a training checkpoint. Zip and pickle failures leave as
 * PtError with the file's base name, while failures to open or read the file go through
 * throw_file_error.
 */
#include "pt/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <unordered_set>

#include "archive/zip_reader.h"
#include "base/sha256.h"
#include "pt/errors.h"
#include "pt/unpickler.h"

namespace yarvel::engine::pt {

using archive::ZipEntry;
using archive::ZipError;
using archive::ZipFileError;
using archive::ZipReader;

namespace {

constexpr char kBudgetMessage[] =
    "The checkpoint archive is ambiguous or exceeds the phone\u2019s conversion budget";
constexpr char kNoConverterMessage[] =
    "This TorchScript export has no verified converter and deployment recipe in Yarvel. An ONNX "
    "export with its matching deployment config or supported training checkpoint is required.";

// Reads at most `limit` bytes of a plain file.
std::vector<std::uint8_t> read_prefix(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error(errno, path);
  // The full limit is allocated up front and trimmed at the end, so memory use follows the limit
  // and not the file's size.
  std::vector<std::uint8_t> out(limit);
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t got = ::read(fd, out.data() + have, limit - have);
    // A signal interrupted the read before any byte arrived; have is unchanged, so the same range
    // is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved first because close may overwrite it.
      const int code = errno;
      ::close(fd);
      throw_file_error(code, path);
    }
    // End of file before the limit is no error; the caller sees it from the size of the result.
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

std::size_t count_slashes(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '/';
  return n;
}

// The attribute holder under `name` of an export object, as the interpreter's getattr finds it.
const Value& attribute(const Value& object, const std::string& name) {
  static const Value none;
  // An ordered dict is let through next to export objects because it can carry attributes as well;
  // a plain dict is refused.
  if (object->kind != Kind::ExportState && !(object->kind == Kind::Dict && object->ordered))
    throw MalformedPickle("'" + text_of(*object) + "' object has no attribute '" + name + "'");
  for (const auto& [k, v] : object->attributes.entries())
    if (k->text == name) return v;
  throw MalformedPickle("'_ExportState' object has no attribute '" + name + "'");
  return none;
}

// Rebuilds an export's module as a training-style dictionary, so that later steps can read both
// kinds of checkpoint in one way. The release record says which attribute holds the network and
// which recipe name to store.
Value verified_contents(const Value& top, const Release& release, NodeArena& arena) {
  const Value& actor = attribute(top, release.attribute);
  if (actor->kind != Kind::ExportState)
    throw MalformedPickle("'" + release.attribute + "' holds no module");
  auto weights = arena.add(make_dict());
  // Indexes 0, 2, 4 and 6 give four layers and so eight entries, from "0.weight" to "6.bias". A
  // missing index is an error, and other indexes aren't looked at.
  for (int i = 0; i <= 6; i += 2) {
    const std::string index = std::to_string(i);
    Value layer;
    for (const auto& [k, v] : actor->attributes.entries())
      if (k->text == index) layer = v;
    if (!layer) throw MalformedPickle("'" + index + "'");
    weights->dict.set(arena.add(make_str(index + ".weight")), attribute(layer, "weight"));
    weights->dict.set(arena.add(make_str(index + ".bias")), attribute(layer, "bias"));
  }
  auto result = arena.add(make_dict());
  // This flag makes release_recipe trust the "deployment_recipe" entry set below; without it the
  // recipe is looked up by file name.
  result->verified = true;
  result->dict.set(arena.add(make_str("actor_state_dict")), weights);
  result->dict.set(arena.add(make_str("activation")), arena.add(make_str("elu")));
  result->dict.set(arena.add(make_str("deployment_recipe")), arena.add(make_str(release.recipe)));
  return result;
}

}  // namespace

Limits limits_for(bool is_mac) {
  constexpr auto kNoLimit = std::numeric_limits<std::int64_t>::max();
  // The largest int64 stays positive when load casts it to an unsigned type, so the Mac limits
  // don't turn into small numbers there.
  return is_mac ? Limits{kNoLimit, kNoLimit} : Limits{kPhoneMetadataBytes, kPhoneTensorBytes};
}

const ReleaseTable& torchscript_releases() {
  // The digests of the two published export files. These placeholders match no file until the
  // release files' digests are entered here.
  static const ReleaseTable table = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       {"mlp", "IsaacContrib-Velocity-Flat-Spot_riruramjrezo"}},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       {"actor", "IsaacContrib-Velocity-Flat-Spot_physx"}},
  };
  return table;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "runs/walk.pt" gives "walk.pt", and a path that ends in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Checkpoint load(const std::string& path, const LoadOptions& options) {
  const std::string name = base_name(path);
  const ReleaseTable& releases = options.releases ? *options.releases : torchscript_releases();
  auto unreadable = [&](const std::string& reason) {
    return PtError(name + " couldn't be read as a PyTorch checkpoint: " + reason);
  };

  auto open_archive = [&]() {
    try {
      return ZipReader::open(path);
    } catch (const ZipFileError& error) {
      throw_file_error(error.code(), error.path());
    } catch (const ZipError& error) {
      throw unreadable(error.what());
    }
  };
  std::optional<ZipReader> archive = open_archive();
  if (!archive) {
    const auto head = read_prefix(path, 2);
    // A pickle of protocol 2 or later begins with the byte 0x80, and so does a torch file from
    // before the zip format. An empty file falls through to the general message.
    if (!head.empty() && head[0] == 0x80)
      throw PtError(name +
                    " is an old-style (non-zip) torch file; re-save it with a recent torch.save");
    throw PtError(name + " isn't a PyTorch checkpoint");
  }
  const auto& entries = archive->entries();

  std::vector<const ZipEntry*> candidates;
  for (const auto& entry : entries)
    if (entry.name.ends_with("data.pkl") && count_slashes(entry.name) <= 1)
      candidates.push_back(&entry);
  if (candidates.empty()) throw PtError(name + " isn't a PyTorch checkpoint (no data.pkl)");
  // Eight is the length of "data.pkl": "policy/data.pkl" leaves the root "policy/", and a
  // top-level "data.pkl" leaves an empty one. With several candidates the first sets the root, and
  // the budget block then refuses the archive.
  const std::string root = candidates[0]->name.substr(0, candidates[0]->name.size() - 8);

  const Release* release = nullptr;
  bool scripted = false;
  for (const auto& entry : entries)
    scripted =
        scripted || entry.name.starts_with(root + "code/") || entry.name == root + "constants.pkl";
  if (scripted) {
    // One byte more than the limit is requested, so a file of exactly the limit is hashed, while a
    // larger one comes back too long and isn't.
    const auto whole = read_prefix(path, kMaxTorchScriptBytes + 1);
    if (whole.size() <= kMaxTorchScriptBytes) {
      auto it = releases.find(yarvel::sha256_hex(
          std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size())));
      if (it != releases.end()) release = &it->second;
    }
    if (!release) throw PtError(kNoConverterMessage);
  }

  // Budgets, on the directory alone.
  {
    // The reasons for refusal share one message, so they are gathered in one flag. The sizes are
    // those the directory declares; nothing has been inflated yet.
    bool refused = candidates.size() != 1;
    std::unordered_set<std::string> names;
    // insert returns false in second for a name already present, which marks a duplicate entry.
    for (const auto& entry : entries) refused = refused || !names.insert(entry.name).second;
    refused = refused || (!options.is_mac && entries.size() > kMaxPhoneEntries);
    refused = refused || candidates[0]->uncompressed_size >
                             static_cast<std::uint64_t>(options.limits.max_metadata_bytes);
    // 128 bits keep the sum from wrapping: two entries declared as 2^63 bytes each would add up to
    // 0 in 64 bits and pass the limit.
    unsigned __int128 storage_bytes = 0;
    for (const auto& entry : entries)
      if (entry.name.starts_with(root + "data/")) storage_bytes += entry.uncompressed_size;
    refused =
        refused || storage_bytes > static_cast<unsigned __int128>(options.limits.max_tensor_bytes);
    if (refused) throw PtError(kBudgetMessage);
  }

  // The arena leaves together with the root, since the tree's nodes are added to it during
  // unpickling.
  Checkpoint result{std::make_shared<NodeArena>(), nullptr};
  try {
    const auto pickle = archive->read(*candidates[0]);
    const ZipReader& zf = *archive;
    // The callback reads tensor entries through a reference to the local archive, which outlives
    // the unpickler. The last argument is true only for an export found in the release table.
    Unpickler unpickler(
        pickle, [&zf](const std::string& entry) { return zf.read(entry); }, root, *result.arena,
        options.limits.max_tensor_bytes, release != nullptr);
    Value top = unpickler.load();
    result.root = release ? verified_contents(top, *release, *result.arena) : top;
  } catch (const PtError&) {
    // Passed on unchanged, so its message doesn't get the "couldn't be read" prefix.
    throw;
  } catch (const ZipError& error) {
    throw unreadable(error.what());
  } catch (const MalformedPickle& error) {
    throw unreadable(error.what());
  } catch (const std::bad_alloc&) {
    throw unreadable("out of memory");
  } catch (const std::length_error&) {
    // A container asked to grow past its maximum size throws this instead of bad_alloc, so both
    // give the same message.
    throw unreadable("out of memory");
  }
  return result;
}

}  // namespace yarvel::engine::pt
