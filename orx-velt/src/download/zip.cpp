/*
 * Reads a ZIP archive's central directory and unpacks its members below a folder, streaming each
 * one through fixed-size buffers. Control runs in extract_zip: read_directory builds the entry
 * list, a first pass judges every entry, and a second pass opens each target and picks a decoder
 * by method. A Source hands the decoder that member's compressed bytes, and a Sink takes the
 * output, counting it and keeping the CRC for the comparison that follows. Archive reads use pread
 * with explicit offsets, so one descriptor serves them all without a shared position.
 */
#include "download/zip.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "download/inflate64.h"
#include "platform/fsutil.h"

namespace velt::download {

namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

constexpr const char* kInvalid = "invalid Zip archive: ";
constexpr const char* kUnsupported = "unsupported Zip archive: ";

// ZIP numbers are little-endian and may sit at odd addresses, so they are built byte by byte: 50
// 4B gives 0x4B50. The caller must have checked that the bytes exist.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t rd64(const uint8_t* p) { return rd32(p) | (static_cast<uint64_t>(rd32(p + 4)) << 32); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so buffer, count and
// offset advance together until nothing is left.
Status pread_all(int fd, uint8_t* buf, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (r == 0) return fail(std::string(kInvalid) + "unexpected end of file");
    buf += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return Status::Ok();
}

Res<std::vector<ZipEntry>> read_directory(int fd, uint64_t file_size) {
  if (file_size < 22) return fail(std::string(kInvalid) + "could not find central directory end");
  // The end record is 22 bytes plus a comment of at most 65,535, so it must start within the last
  // 65,557 bytes. The search runs backwards and takes the signature nearest the end.
  size_t tail = static_cast<size_t>(std::min<uint64_t>(file_size, 65535 + 22));
  std::vector<uint8_t> buf(tail);
  if (auto st = pread_all(fd, buf.data(), tail, file_size - tail); !st) return fail(st.error());
  long eocd = -1;
  for (long i = static_cast<long>(tail) - 22; i >= 0; --i)
    if (rd32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd < 0) return fail(std::string(kInvalid) + "could not find central directory end");
  const uint8_t* e = &buf[eocd];
  uint64_t count = rd16(e + 10);
  uint64_t cd_size = rd32(e + 12);
  uint64_t cd_off = rd32(e + 16);
  uint64_t eocd_pos = file_size - tail + static_cast<uint64_t>(eocd);
  // A field filled with ones means the real value stands in the ZIP64 record. The 20-byte locator
  // of that record sits directly before the end record; when its signature is absent, the plain
  // values are kept.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) && eocd_pos >= 20) {
    uint8_t loc[20];
    if (auto st = pread_all(fd, loc, 20, eocd_pos - 20); !st) return fail(st.error());
    if (rd32(loc) == 0x07064b50) {
      uint64_t rec_off = rd64(loc + 8);
      uint8_t rec[56];
      if (rec_off + 56 > file_size) return fail(std::string(kInvalid) + "bad ZIP64 end record offset");
      if (auto st = pread_all(fd, rec, 56, rec_off); !st) return fail(st.error());
      if (rd32(rec) != 0x06064b50) return fail(std::string(kInvalid) + "bad ZIP64 end record");
      count = rd64(rec + 32);
      cd_size = rd64(rec + 40);
      cd_off = rd64(rec + 48);
    }
  }
  // Checked before the buffer is allocated, so the directory cannot claim more memory than the
  // archive's own size. Comparing cd_off first keeps the subtraction from wrapping.
  if (cd_off > file_size || cd_size > file_size - cd_off)
    return fail(std::string(kInvalid) + "central directory out of bounds");
  if (count > cd_size / 46 + 1) return fail(std::string(kInvalid) + "entry count does not fit the central directory");
  std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
  if (cd_size)
    if (auto st = pread_all(fd, cd.data(), cd.size(), cd_off); !st) return fail(st.error());
  std::vector<ZipEntry> out;
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd.size() || rd32(&cd[p]) != 0x02014b50) return fail(std::string(kInvalid) + "bad central directory entry");
    const uint8_t* h = &cd[p];
    ZipEntry z;
    uint16_t made_by = rd16(h + 4);
    z.flags = rd16(h + 8);
    z.method = rd16(h + 10);
    z.crc = rd32(h + 16);
    z.compressed = rd32(h + 20);
    z.uncompressed = rd32(h + 24);
    size_t nlen = rd16(h + 28), xlen = rd16(h + 30), clen = rd16(h + 32);
    uint32_t ext_attr = rd32(h + 38);
    z.local_offset = rd32(h + 42);
    if (p + 46 + nlen + xlen + clen > cd.size()) return fail(std::string(kInvalid) + "central directory entry overruns");
    z.name.assign(reinterpret_cast<const char*>(h + 46), nlen);
    const uint8_t* x = h + 46 + nlen;
    // The extra field is a run of blocks, each with a 2-byte id, a 2-byte size and its data. A
    // block that overruns the field ends the walk without an error.
    for (size_t q = 0; q + 4 <= xlen;) {
      uint16_t id = rd16(x + q), sz = rd16(x + q + 2);
      if (q + 4 + sz > xlen) break;
      if (id == 0x0001) {
        const uint8_t* d = x + q + 4;
        size_t k = 0;
        // The ZIP64 block holds only the values whose 32-bit field is all ones, in this fixed
        // order, so k moves only when one is taken. With just local_offset saturated, its value is
        // the first 8 bytes; reordering these three lines would read the wrong ones.
        if (z.uncompressed == 0xFFFFFFFF && k + 8 <= sz) { z.uncompressed = rd64(d + k); k += 8; }
        if (z.compressed == 0xFFFFFFFF && k + 8 <= sz) { z.compressed = rd64(d + k); k += 8; }
        if (z.local_offset == 0xFFFFFFFF && k + 8 <= sz) { z.local_offset = rd64(d + k); k += 8; }
      }
      q += 4 + sz;
    }
    z.is_dir = !z.name.empty() && (z.name.back() == '/' || z.name.back() == '\\');
    // A high byte of 3 says the entry was made on Unix, and only then do the upper 16 bits of the
    // external attributes count as a file mode.
    if ((made_by >> 8) == 3 && ((ext_attr >> 16) & S_IFMT) == S_IFLNK) z.is_symlink = true;
    out.push_back(std::move(z));
    p += 46 + nlen + xlen + clen;
  }
  return out;
}

// Writes decoded bytes to the target file, counting them, computing the
// CRC-32 and refusing more than the declared size.
struct Sink {
  int fd;
  uint64_t limit;
  uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::string* name;
  Status push(const uint8_t* d, size_t n) {
    // written never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // written, a push of 3 is refused before any of it reaches the file.
    if (n > limit - written) return fail(std::string(kInvalid) + "member " + *name + " is larger than its declared size");
    crc = crc32_z(crc, d, n);
    written += n;
    return platform::write_all(fd, reinterpret_cast<const char*>(d), n);
  }
};

// Reads a member's compressed bytes.
struct Source {
  int fd;
  uint64_t off, left;
  // Returns the number of bytes read, which may be less than cap, 0 once the member's data is used
  // up, or -1 on failure. The cap by left keeps a decoder from seeing bytes that follow the
  // member.
  long pull(uint8_t* buf, size_t cap) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(cap, left));
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file ended while the member still had bytes due, so it is an
      // error and stays distinct from the 0 above.
      if (r <= 0) return -1;
      off += static_cast<uint64_t>(r);
      left -= static_cast<uint64_t>(r);
      return r;
    }
  }
};

constexpr size_t kBuf = 1 << 18;

// The refusal of a member whose decoder would need more than the limit.
Status too_much_memory(const std::string& name, uint64_t limit) {
  return fail(std::string(kUnsupported) + "entry " + name + " needs more memory to decode than the allowed " +
              std::to_string(limit) + " bytes");
}

// Reads exactly n bytes of a member's data (fewer only at its end).
size_t pull_exact(Source& src, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long r = src.pull(buf + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// zlib's inflate state (about 7 KiB) with its 32 KiB window, and our buffers.
constexpr uint64_t kZlibMemory = (1u << 15) + (8u << 10) + 2 * kBuf;

Status decode_zlib(Source& src, Sink& sink, uint64_t mem_limit) {
  if (kZlibMemory > mem_limit) return too_much_memory(*sink.name, mem_limit);
  z_stream zs{};
  // Negative window bits select Deflate without zlib's header and trailer, which is how ZIP stores
  // it; the checksum is therefore left to the Sink.
  if (inflateInit2(&zs, -15) != Z_OK) return fail(std::string(kInvalid) + "zlib init failed");
  std::unique_ptr<uint8_t[]> in(new uint8_t[kBuf]), out(new uint8_t[kBuf]);
  int rc = Z_OK;
  Status st;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      long n = src.pull(in.get(), kBuf);
      if (n <= 0) { st = fail(std::string(kInvalid) + "unexpected end of deflate stream"); break; }
      zs.next_in = in.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out.get();
    zs.avail_out = kBuf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) { st = fail(std::string(kInvalid) + "corrupt deflate stream"); break; }
    st = sink.push(out.get(), kBuf - zs.avail_out);
    if (!st) break;
  }
  // The loop leaves by break rather than return so that each outcome passes this release.
  inflateEnd(&zs);
  return st;
}

Status decode_bzip2(Source& src, Sink& sink, uint64_t mem_limit) {
  std::unique_ptr<char[]> in(new char[kBuf]), out(new char[kBuf]);
  // The stream header "BZh1".."BZh9" gives the block size in units of
  // 100 000 bytes; the decoder takes four bytes per block byte, or 2.5 in
  // its small mode (about 100 KiB besides). Anything else is left to the
  // decoder to refuse.
  size_t head = pull_exact(src, reinterpret_cast<uint8_t*>(in.get()), 4);
  int small = 0;
  if (head == 4 && in[0] == 'B' && in[1] == 'Z' && in[2] == 'h' && in[3] >= '1' && in[3] <= '9') {
    const uint64_t block = static_cast<uint64_t>(in[3] - '0') * 100000;
    const uint64_t base = (100u << 10) + 2 * kBuf;
    // base is 626,688 bytes, so "BZh9" needs 4,226,688 in the normal mode and 2,876,688 in the
    // small one. A limit of 4,000,000 thus selects the small mode, and 2,000,000 refuses the
    // member.
    if (base + 4 * block > mem_limit) {
      if (base + block * 5 / 2 > mem_limit) return too_much_memory(*sink.name, mem_limit);
      small = 1;
    }
  }
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, small) != BZ_OK) return fail(std::string(kInvalid) + "bzip2 init failed");
  bs.next_in = in.get();
  // The header bytes already pulled are the decoder's first input; starting with an empty buffer
  // would lose them.
  bs.avail_in = static_cast<unsigned>(head);
  int rc = BZ_OK;
  Status st;
  while (rc != BZ_STREAM_END) {
    if (bs.avail_in == 0) {
      long n = src.pull(reinterpret_cast<uint8_t*>(in.get()), kBuf);
      if (n <= 0) { st = fail(std::string(kInvalid) + "unexpected end of bzip2 stream"); break; }
      bs.next_in = in.get();
      bs.avail_in = static_cast<unsigned>(n);
    }
    bs.next_out = out.get();
    bs.avail_out = kBuf;
    rc = BZ2_bzDecompress(&bs);
    if (rc != BZ_OK && rc != BZ_STREAM_END) { st = fail(std::string(kInvalid) + "corrupt bzip2 stream"); break; }
    st = sink.push(reinterpret_cast<uint8_t*>(out.get()), kBuf - bs.avail_out);
    if (!st) break;
  }
  BZ2_bzDecompressEnd(&bs);
  return st;
}

// The largest Zstandard window (as a power of two) that the limit allows,
// leaving room for the decoder's block buffers and our own; 0 when even the
// smallest window does not fit.
int zstd_window_log(uint64_t mem_limit) {
  // 786,432 bytes in all. With the default limit of 256 MiB a window of 2^28 does not fit beside
  // them, so the result is 27.
  const uint64_t overhead = (256u << 10) + 2 * kBuf;
  int wlog = 0;
  for (int l = 10; l <= 31; ++l)
    if ((uint64_t{1} << l) + overhead <= mem_limit) wlog = l;
  return wlog;
}

Status decode_zstd(Source& src, Sink& sink, uint64_t mem_limit) {
  const int wlog = zstd_window_log(mem_limit);
  if (wlog == 0) return too_much_memory(*sink.name, mem_limit);
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return fail(std::string(kInvalid) + "zstd init failed");
  ZSTD_initDStream(ds);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ds, ZSTD_d_windowLogMax, wlog))) {
    ZSTD_freeDStream(ds);
    return fail(std::string(kInvalid) + "zstd init failed");
  }
  std::unique_ptr<uint8_t[]> in(new uint8_t[kBuf]), out(new uint8_t[kBuf]);
  ZSTD_inBuffer ib{in.get(), 0, 0};
  Status st;
  // Starts as though a frame were open, so that a member with no data at all is reported as cut
  // short.
  size_t rc = 1;
  for (;;) {
    if (ib.pos == ib.size) {
      long n = src.pull(in.get(), kBuf);
      if (n < 0) { st = fail(std::string(kInvalid) + "read error"); break; }
      if (n == 0) {
        if (rc != 0) st = fail(std::string(kInvalid) + "unexpected end of zstd stream");
        break;
      }
      ib = ZSTD_inBuffer{in.get(), static_cast<size_t>(n), 0};
    }
    ZSTD_outBuffer ob{out.get(), kBuf, 0};
    rc = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(rc)) {
      st = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
               ? too_much_memory(*sink.name, mem_limit)
               : fail(std::string(kInvalid) + "corrupt zstd stream: " + ZSTD_getErrorName(rc));
      break;
    }
    st = sink.push(out.get(), ob.pos);
    if (!st) break;
  }
  ZSTD_freeDStream(ds);
  return st;
}

// Shared by LZMA and XZ: the caller has initialised ls, and it is released here once the loop
// ends. expect is needed because a raw LZMA stream may end without saying so.
Status run_lzma(lzma_stream& ls, Source& src, Sink& sink, uint64_t expect, uint64_t mem_limit) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[kBuf]), out(new uint8_t[kBuf]);
  Status st;
  for (;;) {
    if (ls.avail_in == 0) {
      long n = src.pull(in.get(), kBuf);
      if (n < 0) { st = fail(std::string(kInvalid) + "read error"); break; }
      ls.next_in = in.get();
      ls.avail_in = static_cast<size_t>(n);
    }
    ls.next_out = out.get();
    ls.avail_out = kBuf;
    // Empty input at this point means the Source is used up. liblzma must then be given
    // LZMA_FINISH and nothing else, which holds because further pulls return 0 as well.
    lzma_action act = ls.avail_in == 0 ? LZMA_FINISH : LZMA_RUN;
    lzma_ret rc = lzma_code(&ls, act);
    // Output is taken before rc is judged, so bytes delivered with the last call are counted
    // before written is compared with expect.
    st = sink.push(out.get(), kBuf - ls.avail_out);
    if (!st) break;
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) {
      // A raw LZMA member without an end marker ends when its size is reached.
      if (sink.written == expect && rc == LZMA_BUF_ERROR) break;
      st = rc == LZMA_MEMLIMIT_ERROR ? too_much_memory(*sink.name, mem_limit)
                                     : fail(std::string(kInvalid) + "corrupt LZMA/XZ stream");
      break;
    }
    // liblzma may answer LZMA_OK to a first call that makes no progress, so an idle call at full
    // size also ends the member.
    if (act == LZMA_FINISH && kBuf == ls.avail_out && sink.written == expect) break;
  }
  lzma_end(&ls);
  return st;
}

// Our two buffers, beside what liblzma counts.
constexpr uint64_t kLzmaBuffers = 2 * kBuf;

Status decode_xz(Source& src, Sink& sink, uint64_t expect, uint64_t mem_limit) {
  if (kLzmaBuffers >= mem_limit) return too_much_memory(*sink.name, mem_limit);
  lzma_stream ls = LZMA_STREAM_INIT;
  // liblzma refuses (LZMA_MEMLIMIT_ERROR) a block whose filters need more.
  if (lzma_stream_decoder(&ls, mem_limit - kLzmaBuffers, 0) != LZMA_OK)
    return fail(std::string(kInvalid) + "xz init failed");
  return run_lzma(ls, src, sink, expect, mem_limit);
}

// A ZIP LZMA member begins with two version bytes, a 2-byte size of the properties and the 5
// property bytes. Once all 9 are pulled, the Source stands at the raw stream that run_lzma
// expects.
Status decode_lzma(Source& src, Sink& sink, uint64_t expect, uint64_t mem_limit) {
  uint8_t hdr[9];
  for (size_t got = 0; got < 4;) {
    long n = src.pull(hdr + got, 4 - got);
    if (n <= 0) return fail(std::string(kInvalid) + "truncated LZMA header");
    got += static_cast<size_t>(n);
  }
  uint16_t psize = rd16(hdr + 2);
  if (psize != 5) return fail(std::string(kUnsupported) + "LZMA properties of unexpected size");
  for (size_t got = 4; got < 9;) {
    long n = src.pull(hdr + got, 9 - got);
    if (n <= 0) return fail(std::string(kInvalid) + "truncated LZMA header");
    got += static_cast<size_t>(n);
  }
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1;
  filters[0].options = nullptr;
  filters[1].id = LZMA_VLI_UNKNOWN;
  if (lzma_properties_decode(&filters[0], nullptr, hdr + 4, 5) != LZMA_OK)
    return fail(std::string(kInvalid) + "bad LZMA properties");
  // liblzma allocated the options with malloc, so free releases them; they must live until the
  // decoder is set up.
  std::unique_ptr<lzma_options_lzma, decltype(&free)> opts(static_cast<lzma_options_lzma*>(filters[0].options), &free);
  // The decoder allocates the whole declared dictionary. No match reaches
  // further back than the member's own start, so a dictionary of the
  // member's declared size decodes it alike (output beyond that size is
  // refused anyway).
  const uint64_t dict_cap = std::max<uint64_t>(expect, LZMA_DICT_SIZE_MIN);
  // A 1,000-byte member that declares a 64 MiB dictionary gets LZMA_DICT_SIZE_MIN, 4,096 bytes.
  // The cast loses nothing, because a cap below the 32-bit dict_size fits in 32 bits itself.
  if (opts->dict_size > dict_cap) opts->dict_size = static_cast<uint32_t>(dict_cap);
  // UINT64_MAX is liblzma's answer for a filter chain it does not support. The tests after it run
  // in an order that keeps the subtraction from wrapping.
  const uint64_t need = lzma_raw_decoder_memusage(filters);
  if (need == UINT64_MAX || need > mem_limit || mem_limit - need < kLzmaBuffers)
    return too_much_memory(*sink.name, mem_limit);
  lzma_stream ls = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_raw_decoder(&ls, filters);
  if (rc != LZMA_OK) return fail(std::string(kInvalid) + "LZMA init failed");
  return run_lzma(ls, src, sink, expect, mem_limit);
}

Status create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(os_error_text(ec));
  return Status::Ok();
}

}  // namespace

Res<fs::path> safe_relative_path(const std::string& name) {
  if (name.empty()) return fail(std::string(kInvalid) + "empty entry name");
  if (name[0] == '/' || name[0] == '\\') return fail(std::string(kInvalid) + "entry " + name + " has an absolute path");
  if (name.size() >= 2 && name[1] == ':') return fail(std::string(kInvalid) + "entry " + name + " has a drive prefix");
  fs::path out;
  size_t start = 0;
  // i runs one past the end so that the last component is handled without a trailing separator.
  // "a//./b" becomes a/b, while "a/../b" is refused even though it would end up inside the folder.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string comp = name.substr(start, i - start);
      start = i + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") return fail(std::string(kInvalid) + "entry " + name + " leaves the target folder");
      if (comp.find('\0') != std::string::npos) return fail(std::string(kInvalid) + "entry " + name + " has a NUL");
      out /= comp;
    }
  }
  return out;
}

Res<std::vector<ZipEntry>> read_zip_directory(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  return read_directory(f.fd, static_cast<uint64_t>(st.st_size));
}

Status extract_zip(const fs::path& archive, const fs::path& dest, const ZipLimits& limits) {
  Fd f;
  f.fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat sb;
  if (::fstat(f.fd, &sb) != 0) return fail(os_error_text(errno));
  uint64_t file_size = static_cast<uint64_t>(sb.st_size);
  auto dir = read_directory(f.fd, file_size);
  if (!dir) return fail(dir.error());

  // Check every entry before anything is written.
  std::vector<fs::path> rels;
  uint64_t total = 0;
  // This pass collects one path per entry, so rels[i] belongs to entry i in the second pass. A
  // refusal here leaves the target folder untouched.
  for (const auto& z : *dir) {
    auto rel = safe_relative_path(z.name);
    if (!rel) return fail(rel.error());
    if (z.is_symlink) return fail(std::string(kUnsupported) + "entry " + z.name + " is a symbolic link");
    if (z.flags & 1) return fail(std::string(kUnsupported) + "entry " + z.name + " is encrypted");
    if (!z.is_dir) {
      switch (z.method) {
        case 0: case 8: case 9: case 12: case 14: case 20: case 93: case 95: break;
        default:
          return fail(std::string(kUnsupported) + "compression method " + std::to_string(z.method) + " of entry " + z.name);
      }
      if (z.method == 0 && z.compressed != z.uncompressed)
        return fail(std::string(kInvalid) + "stored entry " + z.name + " has differing sizes");
      // The division drops the remainder: with the default limits, 2,000,000 bytes from 2,000 give
      // 1,000 and pass, while from 1,998 they give 1,001 and are refused. Counting at least 1
      // compressed byte avoids a division by zero.
      if (z.uncompressed > limits.ratio_floor && z.uncompressed / std::max<uint64_t>(z.compressed, 1) > limits.max_ratio)
        return fail(std::string(kUnsupported) + "entry " + z.name + " expands beyond the allowed ratio");
      // total never exceeds the limit, so this subtraction cannot wrap, whereas adding a declared
      // 64-bit size to total could.
      if (z.uncompressed > limits.max_total_bytes - total)
        return fail(std::string(kUnsupported) + "archive expands beyond the allowed total size");
      total += z.uncompressed;
    }
    rels.push_back(std::move(*rel));
  }

  // A failure ends the pass at once and leaves the files already written, the partial one
  // included, where they are.
  for (size_t i = 0; i < dir->size(); ++i) {
    const ZipEntry& z = (*dir)[i];
    fs::path target = dest / rels[i];
    if (z.is_dir) {
      if (auto st = create_dirs(target); !st) return st;
      continue;
    }
    if (auto st = create_dirs(target.parent_path()); !st) return st;
    uint8_t lh[30];
    if (z.local_offset > file_size || file_size - z.local_offset < 30) return fail(std::string(kInvalid) + "bad local header offset");
    if (auto st = pread_all(f.fd, lh, 30, z.local_offset); !st) return st;
    if (rd32(lh) != 0x04034b50) return fail(std::string(kInvalid) + "bad local file header of " + z.name);
    // The local header has name and extra lengths of its own, which may differ from the
    // directory's, so the data start is worked out from it: a header at 100 with a 5-byte name and
    // no extra field puts the data at 135. Sizes and CRC still come from the directory, because a
    // local header may hold zeros for them.
    uint64_t data_off = z.local_offset + 30 + rd16(lh + 26) + rd16(lh + 28);
    if (data_off > file_size || z.compressed > file_size - data_off)
      return fail(std::string(kInvalid) + "entry " + z.name + " runs past the end of the archive");

    ::unlink(target.c_str());
    // Exclusive creation after the unlink means that a file or link already at this name is
    // replaced, not written through. A later entry of the same name replaces an earlier one in the
    // same way.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return fail(os_error_text(errno));
    Fd outf;
    outf.fd = out;
    Sink sink{out, z.uncompressed, 0, crc32(0L, Z_NULL, 0), &z.name};
    Source src{f.fd, data_off, z.compressed};
    const uint64_t mem = limits.max_decoder_memory;
    Status st;
    switch (z.method) {
      case 0: {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuf]);
        for (;;) {
          long n = src.pull(buf.get(), kBuf);
          if (n < 0) { st = fail(std::string(kInvalid) + "read error"); break; }
          if (n == 0) break;
          st = sink.push(buf.get(), static_cast<size_t>(n));
          if (!st) break;
        }
        break;
      }
      case 8: st = decode_zlib(src, sink, mem); break;
      case 9:
        if (inflate_memory() > mem) {
          st = too_much_memory(z.name, mem);
          break;
        }
        st = inflate_raw([&](uint8_t* b, size_t c) { return src.pull(b, c); },
                         [&](const uint8_t* d, size_t n) { return sink.push(d, n); }, true);
        break;
      case 12: st = decode_bzip2(src, sink, mem); break;
      case 14: st = decode_lzma(src, sink, z.uncompressed, mem); break;
      case 20: case 93: st = decode_zstd(src, sink, mem); break;
      case 95: st = decode_xz(src, sink, z.uncompressed, mem); break;
    }
    if (!st) return st;
    // The Sink refuses too many bytes and this line too few, so together they demand the exact
    // size, even when the decoder itself ended without an error.
    if (sink.written != z.uncompressed) return fail(std::string(kInvalid) + "member " + z.name + " is shorter than its declared size");
    if (static_cast<uint32_t>(sink.crc) != z.crc) return fail(std::string(kInvalid) + "CRC mismatch for " + z.name);
  }
  return Status::Ok();
}

}  // namespace velt::download
