// velt_xwd_check FILE.xwd: reads a screenshot in the X window dump form
// (24 or 32 bits per pixel) and
// prints "distinct=N dominant=P" (the number of distinct colours and the
// share, in percent, of the most common one). Exit status 0 when the picture
// has content (at least 16 colours, none covering more than 97 %), else 1.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace {
uint32_t be32(const std::vector<unsigned char>& b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velt_xwd_check FILE.xwd\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 100) {
    std::fprintf(stderr, "not an xwd file\n");
    return 2;
  }
  uint32_t header = be32(b, 0), version = be32(b, 4), width = be32(b, 16), height = be32(b, 20);
  uint32_t byte_order = be32(b, 28), bpp = be32(b, 44), bpl = be32(b, 48), ncolors = be32(b, 76);
  if (version != 7 || (bpp != 32 && bpp != 24) || header < 100) {
    std::fprintf(stderr, "unsupported xwd (version %u, %u bits per pixel)\n", version, bpp);
    return 2;
  }
  size_t off = size_t(header) + size_t(ncolors) * 12;
  const size_t step = bpp / 8;
  if (off + size_t(bpl) * height > b.size() || bpl < width * step) {
    std::fprintf(stderr, "truncated xwd\n");
    return 2;
  }
  std::unordered_map<uint32_t, uint64_t> counts;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = &b[off + size_t(y) * bpl + size_t(x) * step];
      uint32_t v = 0;
      for (size_t k = 0; k < step; ++k) v |= uint32_t(p[byte_order ? k : step - 1 - k]) << (8 * (step - 1 - k));
      ++counts[v & 0xffffff];
    }
  uint64_t top = 0;
  for (const auto& [c, n] : counts) top = n > top ? n : top;
  uint64_t total = uint64_t(width) * height;
  unsigned share = total ? unsigned(top * 100 / total) : 100;
  std::printf("distinct=%zu dominant=%u\n", counts.size(), share);
  return counts.size() >= 16 && share <= 97 ? 0 : 1;
}
