/*
 * Builds a ZIP archive in one forward pass with one rewrite per entry. AddFile writes a
 * placeholder local header and streams the file through deflate. When deflate does not make it
 * smaller, AddFile stores the file instead, then overwrites the header in place with the final
 * method, CRC and sizes. Every appended byte goes through Write, which keeps offset_ at the file's
 * end, so entry offsets and the central directory's start are read from it. A failed entry is cut
 * off with Rewind. Finish writes the central directory from entries_, ZIP64 end records when a
 * count, size or offset overflows its classic field, and the end record, then closes the file.
 */
#include "common/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <memory>

namespace tarvex {
namespace {

using archive_detail::ReadSome;
using archive_detail::ThrowSys;

// Values at or above these caps go into ZIP64 fields, and the classic field holds the cap itself
// as a marker.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
// Buffer size for each read and write step; it also fits the uInt counts that zlib takes.
constexpr size_t kChunk = 64 * 1024;

// ZIP stores every number low byte first, so Put16(s, 0x0102) appends 0x02, then 0x01.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// MS-DOS date and time of the local time t; before 1980 gives 1980-01-01.
void DosDateTime(int64_t t, uint16_t& time, uint16_t& date) {
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(t);
  // tm_year counts from 1900. A failed conversion or a year before 1980 gives time 0 and the date
  // with year offset 0, month 1 in bits 5-8 and day 1 in bits 0-4.
  if (!localtime_r(&tt, &tm) || tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  // The year field holds seven bits counted from 1980. Later times are clamped to the field's last
  // even second, because seconds are stored halved.
  if (tm.tm_year > 207) {  // the last date the format can hold
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  // Hours go in bits 11-15, minutes in bits 5-10 and halved seconds in bits 0-4: 14:35:27 gives
  // (14<<11)|(35<<5)|13 = 29805, so odd seconds round down.
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // The year since 1980 goes in bits 9-15, the month 1-12 in bits 5-8 and the day in bits 0-4:
  // 2024-03-05 gives (44<<9)|(3<<5)|5 = 22629.
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The "UT" extra field with the modification time in Unix seconds.
std::string TimeExtra(int64_t mtime) {
  std::string s;
  // The tag is followed by data size 5: one flag byte whose bit 0 says a modification time
  // follows, then that time as a signed 32-bit count.
  Put16(s, 0x5455);
  Put16(s, 5);
  s.push_back(1);
  // Times outside the signed 32-bit range stick at its ends instead of wrapping around.
  const int64_t clamped = mtime < INT32_MIN ? INT32_MIN : (mtime > INT32_MAX ? INT32_MAX : mtime);
  Put32(s, static_cast<uint32_t>(static_cast<int32_t>(clamped)));
  return s;
}

// General-purpose bit 11 is set as soon as any byte is outside ASCII; a pure ASCII name carries no
// flag.
uint16_t NameFlags(const std::string& name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return 1 << 11;  // the name is UTF-8
  return 0;
}

// Ends the zlib stream on every exit path, exceptions included. live is set only after
// deflateInit2 succeeded, so a stream that failed to start is never ended.
struct TDeflate {
  z_stream z{};
  bool live = false;
  ~TDeflate() {
    if (live) deflateEnd(&z);
  }
};

}  // namespace

TZipWriter::TZipWriter(const std::string& archiveName, std::optional<mode_t> exactMode) : name_(archiveName) {
  // Without exactMode, 0666 is passed to open, which takes the umask off it.
  fd_ = TFd(::open(archiveName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exactMode.value_or(0666)));
  if (!fd_.Valid()) ThrowSys("cannot create archive", archiveName, errno);
  // Before the first byte, so that no reader can open it while it is wider.
  if (exactMode && ::fchmod(fd_.Get(), *exactMode) != 0) ThrowSys("cannot set the mode of archive", archiveName, errno);
}

// The only appending path. offset_ follows the file position and length.
void TZipWriter::Write(const void* data, size_t len) {
  archive_detail::WriteAll(fd_.Get(), data, len, name_);
  offset_ += len;
}

// Drops everything from offset on, so that a failed entry leaves no trace.
void TZipWriter::Rewind(uint64_t offset) {
  // Truncating alone would leave the file position past the new end, and the next Write would
  // leave a hole. The seek puts the position back at offset.
  if (::ftruncate(fd_.Get(), static_cast<off_t>(offset)) != 0 ||
      ::lseek(fd_.Get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    ThrowSys("cannot rewind archive", name_, errno);
  offset_ = offset;
}

// Called twice per entry with the same name, mtime and zip64Local, so the final header has exactly
// the placeholder's length and overwrites it without touching the data. Version 45 marks ZIP64,
// and 20 is enough for deflate.
std::string TZipWriter::LocalHeader(const TEntry& e) const {
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, e.zip64Local ? 45 : 20);
  Put16(h, NameFlags(e.name));
  Put16(h, e.method);
  Put16(h, e.dosTime);
  Put16(h, e.dosDate);
  Put32(h, e.crc);
  Put32(h, e.zip64Local ? kMax32 : static_cast<uint32_t>(e.csize));
  Put32(h, e.zip64Local ? kMax32 : static_cast<uint32_t>(e.usize));
  std::string extra = TimeExtra(e.mtime);
  if (e.zip64Local) {
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, e.usize);
    Put64(extra, e.csize);
  }
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  return h + e.name + extra;
}

std::string TZipWriter::CentralHeader(const TEntry& e) const {
  // Each ZIP64 value is present only when its classic field overflows. The order is uncompressed
  // size, compressed size, offset, matching the 0xFFFFFFFF markers written below.
  std::string z64;
  if (e.usize >= kMax32) Put64(z64, e.usize);
  if (e.csize >= kMax32) Put64(z64, e.csize);
  if (e.offset >= kMax32) Put64(z64, e.offset);
  std::string extra = TimeExtra(e.mtime);
  if (!z64.empty()) {
    Put16(extra, 0x0001);
    Put16(extra, static_cast<uint16_t>(z64.size()));
    extra += z64;
  }
  // An entry whose local header used ZIP64 needs version 45 here too, even when all its central
  // fields fit.
  const uint16_t version = z64.empty() && !e.zip64Local ? 20 : 45;
  std::string h;
  Put32(h, 0x02014b50);
  Put16(h, static_cast<uint16_t>((3 << 8) | version));  // made on Unix
  Put16(h, version);
  Put16(h, NameFlags(e.name));
  Put16(h, e.method);
  Put16(h, e.dosTime);
  Put16(h, e.dosDate);
  Put32(h, e.crc);
  Put32(h, e.csize >= kMax32 ? kMax32 : static_cast<uint32_t>(e.csize));
  Put32(h, e.usize >= kMax32 ? kMax32 : static_cast<uint32_t>(e.usize));
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  Put16(h, 0);  // comment
  Put16(h, 0);  // disk
  Put16(h, 0);  // internal attributes
  // The Unix mode goes in the upper half of the external attributes: a 0100644 file gives
  // 0x81A40000.
  Put32(h, (e.mode & 0xFFFFu) << 16);
  Put32(h, e.offset >= kMax32 ? kMax32 : static_cast<uint32_t>(e.offset));
  return h + e.name + extra;
}

void TZipWriter::CopyDeflated(int src, const std::string& path, TEntry& e) {
  TDeflate d;
  // Negative window bits give raw deflate, without the zlib header and checksum, which is what ZIP
  // method 8 holds.
  if (deflateInit2(&d.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EArchiveError("cannot start deflate for \"" + path + "\"");
  d.live = true;
  auto in = std::make_unique<unsigned char[]>(kChunk);
  auto out = std::make_unique<unsigned char[]>(kChunk);
  // offset_ - start is the compressed size so far.
  const uint64_t start = offset_;
  uint64_t left = e.usize;
  uLong crc = crc32(0, nullptr, 0);
  int flush = Z_NO_FLUSH;
  do {
    const size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
    const size_t got = ReadSome(src, in.get(), want, path);
    // The size comes from fstat before packing. Getting fewer bytes means the file changed, and
    // the recorded size would then be wrong.
    if (got < want) throw EArchiveError("file \"" + path + "\" shrank while being packed");
    left -= got;
    crc = crc32(crc, in.get(), static_cast<uInt>(got));
    d.z.next_in = in.get();
    d.z.avail_in = static_cast<uInt>(got);
    // The last chunk is passed with Z_FINISH. An empty file finishes on the first pass and still
    // yields a few bytes, so AddFile stores it instead.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      d.z.next_out = out.get();
      // A full output buffer means deflate may still hold output for this input or for the finish,
      // so the inner loop calls it again.
      d.z.avail_out = static_cast<uInt>(kChunk);
      const int rc = deflate(&d.z, flush);
      if (rc == Z_STREAM_ERROR) throw EArchiveError("deflate failed for \"" + path + "\"");
      Write(out.get(), kChunk - d.z.avail_out);
      // Stored is never larger, so give up on deflate as soon as it loses.
      if (offset_ - start >= e.usize && e.usize > 0 && flush != Z_FINISH) break;
    } while (d.z.avail_out == 0);
  } while (flush != Z_FINISH && offset_ - start < e.usize);
  // After an early stop, crc and csize cover only part of the file. AddFile then sees csize >=
  // usize and redoes the entry stored, which recomputes both.
  e.crc = static_cast<uint32_t>(crc);
  e.csize = offset_ - start;
}

void TZipWriter::CopyStored(int src, const std::string& path, TEntry& e) {
  // The deflate pass already read from src, so reading starts over at the beginning.
  if (::lseek(src, 0, SEEK_SET) < 0) ThrowSys("cannot read", path, errno);
  auto buf = std::make_unique<unsigned char[]>(kChunk);
  uint64_t left = e.usize;
  uLong crc = crc32(0, nullptr, 0);
  while (left > 0) {
    const size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
    const size_t got = ReadSome(src, buf.get(), want, path);
    if (got < want) throw EArchiveError("file \"" + path + "\" shrank while being packed");
    crc = crc32(crc, buf.get(), static_cast<uInt>(got));
    Write(buf.get(), got);
    left -= got;
  }
  e.crc = static_cast<uint32_t>(crc);
  e.csize = e.usize;
}

void TZipWriter::AddFile(const std::string& path, const std::string& entryName) {
  if (!fd_.Valid()) throw EArchiveError("archive \"" + name_ + "\" is already closed");
  // The name's length must fit the 16-bit field of both headers, and an empty name is refused.
  if (entryName.empty() || entryName.size() > kMax16)
    throw EArchiveError("bad entry name for \"" + path + "\"");
  // O_NONBLOCK keeps open from waiting on a FIFO or device, which the S_ISREG check then refuses.
  // fstat on the open descriptor checks the very file that is read.
  TFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!src.Valid()) ThrowSys("cannot open", path, errno);
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0) ThrowSys("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw EArchiveError("\"" + path + "\" is not a regular file");

  TEntry e;
  e.name = entryName;
  e.mtime = st.st_mtime;
  e.mode = st.st_mode;
  e.usize = static_cast<uint64_t>(st.st_size);
  e.offset = offset_;
  // After the stored fallback csize never exceeds usize, so usize alone decides whether the local
  // header needs ZIP64.
  e.zip64Local = e.usize >= kMax32;
  DosDateTime(e.mtime, e.dosTime, e.dosDate);
  try {
    // The placeholder only reserves room: its method 8, crc 0 and csize 0 are overwritten once the
    // real values are known.
    const std::string placeholder = LocalHeader(e);
    Write(placeholder.data(), placeholder.size());
    const uint64_t dataStart = offset_;
    CopyDeflated(src.Get(), path, e);
    // Example: a 1000-byte file that deflates to 1000 bytes or more goes in as its 1000 raw bytes
    // with method 0.
    if (e.csize >= e.usize) {
      Rewind(dataStart);
      e.method = 0;
      CopyStored(src.Get(), path, e);
    }
    const std::string header = LocalHeader(e);
    // pwrite writes at the entry's offset without moving the file position, so the next entry
    // still starts at the end.
    if (::pwrite(fd_.Get(), header.data(), header.size(), static_cast<off_t>(e.offset)) !=
        static_cast<ssize_t>(header.size()))
      ThrowSys("cannot write", name_, errno);
  } catch (...) {
    try {
      // Cutting back to e.offset removes this entry's header and data, so the file matches
      // entries_ again.
      Rewind(e.offset);
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
  // Only complete entries reach the central directory.
  entries_.push_back(std::move(e));
}

void TZipWriter::Finish() {
  if (!fd_.Valid()) throw EArchiveError("archive \"" + name_ + "\" is already closed");
  const uint64_t cdStart = offset_;
  for (const TEntry& e : entries_) {
    const std::string h = CentralHeader(e);
    Write(h.data(), h.size());
  }
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = entries_.size();
  // Needs ZIP64 end records when the count reaches 65535, or the directory's size or start reaches
  // 4 GiB; the classic record below then holds the caps.
  const bool zip64 = count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32;
  std::string tail;
  if (zip64) {
    const uint64_t eocd64 = offset_;
    Put32(tail, 0x06064b50);
    // Record length after this field is 44, with no extensible data; then version made on Unix,
    // version needed 45 and disk numbers 0.
    Put64(tail, 44);
    Put16(tail, (3 << 8) | 45);
    Put16(tail, 45);
    Put32(tail, 0);
    Put32(tail, 0);
    Put64(tail, count);
    Put64(tail, count);
    Put64(tail, cdSize);
    Put64(tail, cdStart);
    Put32(tail, 0x07064b50);  // locator
    // The locator names disk 0, the ZIP64 end record's offset and one disk in total.
    Put32(tail, 0);
    Put64(tail, eocd64);
    Put32(tail, 1);
  }
  Put32(tail, 0x06054b50);
  // Both disk numbers are 0, as the archive is a single file.
  Put16(tail, 0);
  Put16(tail, 0);
  Put16(tail, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put16(tail, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put32(tail, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  Put32(tail, cdStart >= kMax32 ? kMax32 : static_cast<uint32_t>(cdStart));
  // No archive comment.
  Put16(tail, 0);
  Write(tail.data(), tail.size());
  // A delayed write error may show only when the file is closed, so Close's result is checked.
  if (fd_.Close() != 0) ThrowSys("cannot write", name_, errno);
}

}  // namespace tarvex
