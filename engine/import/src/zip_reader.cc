/*
 * Reads zip archives through libzip and turns its error codes into the importer's exceptions.
 * ZipReader keeps the archive open read-only; info() looks up an entry's metadata by index, and
 * open() gives a ZipEntryStream that unpacks as it is read. A stream draws on its archive, so read
 * from it only while the ZipReader lives.
 */
#include "zip_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "import/errors.h"

namespace yarvel::engine::import {

namespace {

std::string zip_error_text(int code, int system_code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  (void)system_code;
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ZipEntryStream::~ZipEntryStream() { zip_fclose(file_); }

std::string ZipEntryStream::read(std::size_t limit) {
  std::string chunk(limit, '\0');
  std::size_t filled = 0;
  // zip_fread may give less than asked, so the loop goes on; a result shorter than limit therefore
  // means the end of the entry.
  while (filled < limit) {
    const zip_int64_t got = zip_fread(file_, chunk.data() + filled, limit - filled);
    if (got < 0) throw ZipDamaged(zip_error_strerror(zip_file_get_error(file_)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  chunk.resize(filled);
  return chunk;
}

ZipReader::ZipReader(const std::string& path) {
  int code = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive_) {
    struct stat info {};
    // Only a path that stat can't find either counts as missing; otherwise this code falls through
    // to ZipDamaged.
    if (code == ZIP_ER_NOENT && ::stat(path.c_str(), &info) != 0)
      throw FileNotFound("No such file or directory: '" + path + "'");
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
      throw FileError(std::string(std::strerror(errno ? errno : EIO)) + ": '" + path + "'");
    throw ZipDamaged(zip_error_text(code, errno));
  }
  count_ = zip_get_num_entries(archive_, 0);
}

ZipReader::~ZipReader() {
  // Closes the archive without writing anything back.
  if (archive_) zip_discard(archive_);
}

ZipEntryInfo ZipReader::info(std::int64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
    throw ZipDamaged(zip_error_strerror(zip_get_error(archive_)));
  ZipEntryInfo info;
  // libzip flags which fields it filled in; the others keep their defaults of empty or 0.
  if (stat.valid & ZIP_STAT_NAME) info.name = stat.name;
  if (stat.valid & ZIP_STAT_SIZE) info.size = stat.size;
  if (stat.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = stat.comp_size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, &system,
                                       &attributes) == 0)
    info.external_attributes = attributes;
  return info;
}

std::unique_ptr<ZipEntryStream> ZipReader::open(std::int64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    zip_error_t* error = zip_get_error(archive_);
    const int code = zip_error_code_zip(error);
    // Copied before the clear below, which resets the archive's error state so that this failure
    // doesn't linger there.
    const std::string text = zip_error_strerror(error);
    zip_error_clear(archive_);
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP)
      throw EntryEncrypted("File is encrypted, password required for extraction");
    if (code == ZIP_ER_COMPNOTSUPP)
      throw EntryMethodUnsupported("That compression method is not supported");
    throw ZipDamaged(text);
  }
  return std::make_unique<ZipEntryStream>(file);
}

}  // namespace yarvel::engine::import
