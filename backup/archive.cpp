/*
 * Writes and reads the backup zip through libzip. writeArchive creates the output private, and
 * addFiles walks the tree in name order, adding each file with its mode and compression choice.
 * libzip writes the archive on close, and zeroEntryTimes then patches the finished file's date
 * fields at raw offsets. unpackArchive reverses this: it creates each entry below the target with
 * private modes and fills a map with the recorded permission bits.
 */
#include "backup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "backup/fs_copy.h"
#include "backup/stop.h"
#include "internal/corvik_logs/log.h"

namespace corvik::backup {

namespace {

// zip_discard frees the handle without writing, so an archive abandoned on an early return is
// never saved. After a successful zip_close the pointer must be released instead.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Message for the last libzip error recorded on handle z.
std::string zipErrorText(zip_t* z) {
  return zip_error_strerror(zip_get_error(z));
}

// Reads an unsigned little-endian integer of `bytes` bytes, starting from the most significant
// byte; {0x34, 0x12} with bytes 2 gives 0x1234.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// True only when all n bytes are read at off; a short read counts as failure and is not retried.
bool readAt(int fd, void* buf, size_t n, uint64_t off) {
  return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// libzip turns a DOS date of zero into a real day (1980-11-30) when it writes the archive, so the
// entries' date and time fields are zeroed in place afterwards: in each central directory record
// and in the local header it points to.
Status zeroEntryTimes(const fs::path& file) {
  // Opened read-write because the same descriptor reads the headers and rewrites the date fields;
  // FdCloser closes it on every return below.
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // The end record is within the last 22 bytes plus the longest comment.
  const uint64_t tailSize = std::min<uint64_t>(size, 22 + 0xFFFF);
  // Only the tail is read: the whole file when it is shorter than 22 + 0xFFFF bytes, otherwise
  // just that many final bytes.
  std::vector<unsigned char> tail(tailSize);
  if (!readAt(fd, tail.data(), tailSize, size - tailSize)) return Error("cannot read zip end");
  std::optional<uint64_t> endAt;
  // Scans backwards for the end-record signature, starting at the last index that still leaves 22
  // bytes. With tailSize 100 the first index tried is 78. A tail under 22 bytes runs no iteration
  // and ends in "no zip end record".
  for (uint64_t i = tailSize >= 22 ? tailSize - 22 + 1 : 0; i-- > 0;) {
    if (le(&tail[i], 4) == 0x06054b50) {
      endAt = i;
      break;
    }
  }
  if (!endAt) return Error("no zip end record");
  const unsigned char* end = &tail[*endAt];
  // Entry count and central directory offset, as the 32-bit end record holds them.
  uint64_t entries = le(end + 10, 2);
  uint64_t cdOffset = le(end + 16, 4);
  // Either field at its all-ones maximum means the real value lives in the zip64 end record, which
  // is reached through the locator stored directly before the end record.
  if (entries == 0xFFFF || cdOffset == 0xFFFFFFFF) {
    // Absolute file offset of the end record: the tail's start plus its index within the tail.
    const uint64_t endPos = size - tailSize + *endAt;
    unsigned char locator[20];
    if (endPos < 20 || !readAt(fd, locator, 20, endPos - 20) || le(locator, 4) != 0x07064b50)
      return Error("no zip64 end locator");
    unsigned char end64[56];
    if (!readAt(fd, end64, 56, le(locator + 8, 8)) || le(end64, 4) != 0x06064b50)
      return Error("no zip64 end record");
    entries = le(end64 + 32, 8);
    cdOffset = le(end64 + 48, 8);
  }
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  uint64_t pos = cdOffset;
  // Walks the central directory one record at a time. Each record is 46 fixed bytes followed by
  // name, extra field and comment, which is how pos advances at the bottom.
  for (uint64_t n = 0; n < entries; ++n) {
    unsigned char h[46];
    if (!readAt(fd, h, 46, pos) || le(h, 4) != 0x02014b50) return Error("bad central directory");
    const uint64_t nameLen = le(h + 28, 2), extraLen = le(h + 30, 2), commentLen = le(h + 32, 2);
    uint64_t local = le(h + 42, 4);
    if (local == 0xFFFFFFFF) {
      // In the zip64 extra field, after the sizes that overflowed too.
      std::vector<unsigned char> extra(extraLen);
      if (!readAt(fd, extra.data(), extraLen, pos + 46 + nameLen))
        return Error("bad central directory");
      bool found = false;
      // Walks extra-field blocks, each with a 4-byte id and length header. In the zip64 block, the
      // local header offset follows one 8-byte value for each 32-bit size field at its maximum, so
      // with both sizes overflowed it starts 16 bytes in. A block too short for it stops the
      // search and fails as "bad zip64 extra field".
      for (size_t i = 0; i + 4 <= extra.size();) {
        const uint64_t id = le(&extra[i], 2), len = le(&extra[i + 2], 2);
        if (id == 0x0001) {
          size_t at =
              i + 4 + (le(h + 24, 4) == 0xFFFFFFFF ? 8 : 0) + (le(h + 20, 4) == 0xFFFFFFFF ? 8 : 0);
          if (at + 8 > i + 4 + len || at + 8 > extra.size()) break;
          local = le(&extra[at], 8);
          found = true;
          break;
        }
        i += 4 + len;
      }
      if (!found) return Error("bad zip64 extra field");
    }
    unsigned char sig[4];
    // The local header signature is checked before writing, so a wrong offset never overwrites
    // unrelated bytes.
    if (!readAt(fd, sig, 4, local) || le(sig, 4) != 0x04034b50) return Error("bad local header");
    // Zeroes the 4 time-and-date bytes at offset 12 of the central record and at offset 10 of the
    // local header.
    if (::pwrite(fd, kZero, 4, static_cast<off_t>(pos + 12)) != 4 ||
        ::pwrite(fd, kZero, 4, static_cast<off_t>(local + 10)) != 4) {
      return Error(std::strerror(errno));
    }
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return {};
}

// Adds every file below basePath to w under "baseInZip/<name>", recursing into directories. modeOf
// and compress receive paths relative to root, the archived top directory. Only a listing failure
// ends the walk; per-file failures are logged, and the file is skipped or archived empty.
Status addFiles(zip_t* w, const fs::path& basePath, const std::string& baseInZip,
                const fs::path& root, const ModeOf& modeOf, const Compress& compress) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(basePath, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return stop("Cannot read tmp backup dir", Error(ec.message()));
  // Sorted by file name, so the entry order does not depend on the directory listing order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // A link to a directory is not descended into; it falls through to the file handling below.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (Status st = addFiles(w, entry.path(), baseInZip + "/" + name, root, modeOf, compress);
          !st.ok()) {
        return st;
      }
      continue;
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = nullptr;
    // The open is only a probe, so an unreadable file is reported with its errno; the empty buffer
    // source below then still gives it an entry with no content.
    if (int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      src = zip_source_file_create(entry.path().c_str(), 0, -1, &err);
    } else {
      log::error()
          .err(Error(std::strerror(errno)))
          .str("file", entry.path().string())
          .msg("Cannot read file");
    }
    if (!src) src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_error_fini(&err);
    zip_int64_t idx =
        src ? zip_file_add(w, (baseInZip + "/" + name).c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    // When adding fails, the archive did not take the source, so it is freed here and the file is
    // left out.
    if (idx < 0) {
      if (src) zip_source_free(src);
      log::error().err(Error(zipErrorText(w))).msg("Cannot create file in zip");
      continue;
    }
    const fs::path rel = fs::relative(entry.path(), root);
    // Only permission bits are kept. They are stored with S_IFREG in the upper 16 bits of the Unix
    // external attributes, where unpackArchive reads them back; mode 0640 is stored as (0100000 |
    // 0640) << 16.
    const unsigned mode = modeOf(rel) & 07777;
    const auto i = static_cast<zip_uint64_t>(idx);
    // Deflate at level 1 or store as is, with the date set to zero (it is patched again after
    // closing). Failures here only log and leave that entry's settings as libzip chose.
    if ((compress(rel) ? zip_set_file_compression(w, i, ZIP_CM_DEFLATE, 1)
                       : zip_set_file_compression(w, i, ZIP_CM_STORE, 0)) != 0 ||
        zip_file_set_dostime(w, i, 0, 0, 0) != 0 ||
        zip_file_set_external_attributes(w, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | mode) << 16) != 0) {
      log::error().err(Error(zipErrorText(w))).msg("Cannot write to zip");
    }
  }
  return {};
}

}  // namespace

// The steps run in a fixed order: create the file private, add the files, write it with zip_close,
// release the handle, then patch the dates with zeroEntryTimes, which needs the complete file on
// disk.
Status writeArchive(const fs::path& outFile, const fs::path& baseDir, const std::string& topFolder,
                    const ModeOf& modeOf, const Compress& compress) {
  // Created private before libzip writes it: the archive holds the database and the keys.
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return stop("Cannot create zip file", Error(std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  int code = 0;
  ZipPtr w(zip_open(outFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!w) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return stop("Cannot create zip file", e);
  }
  if (Status st = addFiles(w.get(), baseDir, topFolder, baseDir, modeOf, compress); !st.ok())
    return st;
  if (zip_close(w.get()) != 0) {
    // The archive is incomplete: report it rather than announce a backup that cannot be restored.
    Error e(zipErrorText(w.get()));
    return stop("Cannot write to zip", e);
  }
  (void)w.release();
  // The handle was freed by zip_close, so the patch works on the file alone. The chmod after it
  // leaves the final file 0600, whatever mode it was left with.
  if (Status st = zeroEntryTimes(outFile); !st.ok()) return stop("Cannot write to zip", st.error());
  ::chmod(outFile.c_str(), 0600);
  return {};
}

// Unpacks entries in index order; the first refused name or I/O failure stops the unpack and
// leaves files already written in place. A later entry with the same name overwrites the earlier
// file and its recorded mode.
Status unpackArchive(const fs::path& inFile, const fs::path& target, const std::string& shownTarget,
                     EntryModes& modes) {
  int code = 0;
  ZipPtr r(zip_open(inFile.c_str(), ZIP_RDONLY, &code));
  if (!r) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return stop("Cannot read input file", e);
  }
  const zip_int64_t count = zip_get_num_entries(r.get(), 0);
  for (zip_int64_t n = 0; n < count; ++n) {
    const auto i = static_cast<zip_uint64_t>(n);
    const char* rawName = zip_get_name(r.get(), i, 0);
    if (!rawName) return stop("Cannot open file from zip", Error(zipErrorText(r.get())));
    const std::string name = rawName;
    // The entry's path as messages show it, built from shownTarget rather than the real target.
    const fs::path shown =
        (fs::path(shownTarget) / fs::path(name).relative_path()).lexically_normal();
    // joinBelow yields no path for names it refuses. A file entry that would land on target itself
    // is refused as well.
    auto dest = joinBelow(target, name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(r.get(), i, 0, &opsys, &attributes);
    // Mode bits are read only from entries made on Unix, where they sit in the upper 16 bits; any
    // other entry gives 0 and records no mode.
    const unsigned unixMode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    // A trailing slash marks a directory entry.
    const bool isDir = !name.empty() && name.back() == '/';
    if (!dest || (*dest == target && !isDir) || (unixMode && S_ISLNK(unixMode))) {
      return stop(shown.string() + ": illegal file path");
    }
    std::error_code ec;
    if (isDir) {
      fs::create_directories(*dest, ec);
      if (ec) return stop("Cannot create dir", Error(ec.message()));
      // The permission result is not checked, and ec is reset on the next entry.
      fs::permissions(*dest, fs::perms(0700), ec);
      continue;
    }
    // Parents are created private; an existing one must be a directory of ours, not a link.
    for (fs::path p = dest->parent_path(); p != target; p = p.parent_path()) {
      if (fs::is_symlink(p, ec)) return stop(shown.string() + ": illegal file path");
    }
    fs::create_directories(dest->parent_path(), ec);
    if (ec) return stop("Cannot create dir", Error(ec.message()));
    // O_NOFOLLOW refuses a link as the last component. An existing file is truncated and keeps its
    // mode, since 0600 applies only when the file is created here.
    int fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return stop("Cannot open uncompressed file", Error(std::strerror(errno)));
    zip_file_t* f = zip_fopen_index(r.get(), i, 0);
    if (!f) {
      ::close(fd);
      return stop("Cannot open file from zip", Error(zipErrorText(r.get())));
    }
    // Copies in 1 MiB chunks; the inner loop finishes partial writes and retries on EINTR.
    std::vector<char> buf(1 << 20);
    Status written;
    for (;;) {
      zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) {
        written = stop("Cannot write to uncompressed file",
                       Error(zip_error_strerror(zip_file_get_error(f))));
        break;
      }
      if (got == 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(got)) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(got) - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          written = stop("Cannot write to uncompressed file", Error(std::strerror(errno)));
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (!written.ok()) break;
    }
    // Both handles are closed on every path; a close failure is reported only when no earlier
    // error was.
    zip_fclose(f);
    if (::close(fd) != 0 && written.ok()) {
      written = stop("Cannot write to uncompressed file", Error(std::strerror(errno)));
    }
    if (!written.ok()) return written;
    // Only nonzero permission bits are recorded: attributes with mode 0100640 record 0640, and an
    // entry with no Unix mode records nothing.
    if (unixMode & 07777) modes[*dest] = unixMode & 07777;
  }
  return {};
}

}  // namespace corvik::backup
