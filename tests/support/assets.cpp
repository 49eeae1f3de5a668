/*
 * Builds small PNG, GIF, TrueType and WOFF2 files in memory as strings, with the caller's text or
 * pixels embedded. Helpers append big-endian fields for PNG and the fonts, little-endian ones for
 * GIF. One table list feeds both font formats: sfnt lays it out as a TrueType file, and the WOFF2
 * builder packs the same tables in its own order. Where zlib or Brotli framing is required, the
 * data is stored uncompressed, so the caller's bytes stay readable in the output.
 */
#include "support/assets.h"

#include <zlib.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace rookhollow::testing {

namespace {

void be16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void be32(std::string& out, uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xFFFF);
}

void le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The length counts the data alone, but the CRC covers type and data, so the two are joined first.
// An empty IEND still gets a CRC over its four letters.
void png_chunk(std::string& out, std::string_view type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                        static_cast<uInt>(body.size()))));
}

struct Table {
  std::string tag;
  std::string data;
};

// Adds big-endian 32-bit words, wrapping on overflow. Missing bytes of the last word count as
// zero, so the sum equals that of the padded table: "ABCDE" gives 0x41424344 + 0x45000000 =
// 0x86424344.
uint32_t table_sum(std::string_view data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      word = (word << 8) | (i + k < data.size() ? static_cast<unsigned char>(data[i + k]) : 0);
    }
    sum += word;
  }
  return sum;
}

// The tables of a one-glyph TrueType font, in tag order.
std::vector<Table> ttf_tables(std::string_view family) {
  std::string os2;
  be16(os2, 0);    // version
  be16(os2, 500);  // xAvgCharWidth
  be16(os2, 400);  // usWeightClass
  be16(os2, 5);    // usWidthClass
  os2.resize(78, '\0');

  std::string cmap;
  be16(cmap, 0);  // version
  be16(cmap, 1);  // one encoding record: Windows Unicode BMP
  be16(cmap, 3);
  be16(cmap, 1);
  be32(cmap, 12);
  // A 24-byte format 4 subtable holding just the closing 0xFFFF segment. Its delta of 1 wraps
  // 0xFFFF to glyph 0.
  for (uint32_t v : {4u, 24u, 0u, 2u, 2u, 0u, 0u, 0xFFFFu, 0u, 0xFFFFu, 1u, 0u}) be16(cmap, v);

  std::string head;
  be32(head, 0x00010000);  // version
  be32(head, 0x00010000);  // fontRevision
  be32(head, 0);           // checkSumAdjustment, set below
  be32(head, 0x5F0F3CF5);  // magicNumber
  be16(head, 0x000B);      // flags
  be16(head, 1000);        // unitsPerEm
  head.append(16, '\0');   // created, modified
  head.append(8, '\0');    // bounding box
  for (uint32_t v : {0u, 8u, 2u, 0u, 0u}) be16(head, v);

  std::string hhea;
  be32(hhea, 0x00010000);
  // 0xFF38 is -200 as a signed descender. The last 1 is the number of hmtx entries and must change
  // together with that table.
  for (uint32_t v : {800u, 0xFF38u, 0u, 500u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 1u}) {
    be16(hhea, v);
  }

  std::string hmtx;
  be16(hmtx, 500);
  be16(hmtx, 0);

  std::string loca;
  // One glyph needs a start and an end offset. Equal values mean an empty outline, which matches
  // the empty glyf table.
  be16(loca, 0);
  be16(loca, 0);

  std::string maxp;
  be32(maxp, 0x00010000);
  be16(maxp, 1);  // numGlyphs
  maxp.resize(32, '\0');

  std::string name;
  be16(name, 0);                                      // format
  be16(name, 1);                                      // count
  // The strings start after the 6-byte header and one 12-byte record; a second record would move
  // this offset.
  be16(name, 18);                                     // stringOffset
  for (uint32_t v : {1u, 0u, 0u, 1u}) be16(name, v);  // Macintosh, Roman, English, family
  be16(name, static_cast<uint32_t>(family.size()));
  be16(name, 0);
  name += family;

  std::string post;
  be32(post, 0x00030000);
  post.resize(32, '\0');

  return {{"OS/2", os2},  {"cmap", cmap}, {"glyf", ""},   {"head", head}, {"hhea", hhea},
          {"hmtx", hmtx}, {"loca", loca}, {"maxp", maxp}, {"name", name}, {"post", post}};
}

std::string sfnt(std::vector<Table> tables) {
  const uint32_t n = static_cast<uint32_t>(tables.size());
  uint32_t pow2 = 1, log2 = 0;
  // Finds the largest power of two not above the table count. Ten tables give 8 and 3, so the
  // search fields become 128, 3 and 32.
  while (pow2 * 2 <= n) {
    pow2 *= 2;
    ++log2;
  }
  auto build = [&] {
    std::string out;
    be32(out, 0x00010000);
    be16(out, n);
    be16(out, pow2 * 16);
    be16(out, log2);
    be16(out, n * 16 - pow2 * 16);
    // Table data starts after the 12-byte header and the 16-byte entries, at 172 for ten tables.
    // Each entry records the unpadded length, while the offset advances by the padded one to keep
    // tables on 4-byte boundaries.
    uint32_t offset = 12 + 16 * n;
    std::string data;
    for (const auto& t : tables) {
      out += t.tag;
      be32(out, table_sum(t.data));
      be32(out, offset);
      be32(out, static_cast<uint32_t>(t.data.size()));
      std::string padded = t.data;
      padded.resize((padded.size() + 3) / 4 * 4, '\0');
      data += padded;
      offset += static_cast<uint32_t>(padded.size());
    }
    return out + data;
  };
  // checkSumAdjustment makes the whole font sum to 0xB1B0AFBA.
  const std::string first = build();
  for (auto& t : tables) {
    if (t.tag != "head") continue;
    std::string adjust;
    be32(adjust, 0xB1B0AFBAu - table_sum(first));
    t.data.replace(8, 4, adjust);
  }
  return build();
}

}  // namespace

std::string RealPNG(std::string_view pixels) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(pixels.size()));
  be32(ihdr, 1);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  png_chunk(out, "IHDR", ihdr);

  const std::string row = std::string(1, '\0') + std::string(pixels);  // filter type None
  // The size goes in as buffer capacity and comes back as the length written, so the buffer is
  // trimmed afterwards. Level 0 stores the row instead of compressing it.
  uLongf size = compressBound(static_cast<uLong>(row.size()));
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
            reinterpret_cast<const Bytef*>(row.data()), static_cast<uLong>(row.size()), 0);
  idat.resize(size);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", "");
  return out;
}

std::string RealGIF(std::string_view comment) {
  std::string out = "GIF89a";
  le16(out, 1);
  le16(out, 1);
  out += std::string("\x80\x00\x00", 3);              // a two-colour global table, no aspect ratio
  out += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);  // black, white
  out += "\x21\xFE";                                  // comment extension
  // A sub-block has a one-byte length, so 300 bytes become blocks of 255 and 45. An empty comment
  // writes only the terminator below.
  for (size_t i = 0; i < comment.size(); i += 255) {
    const std::string_view part = comment.substr(i, 255);
    out.push_back(static_cast<char>(part.size()));
    out += part;
  }
  out.push_back('\0');
  out += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // the image descriptor
  out += std::string("\x02\x02\x44\x01\x00", 5);                       // one black pixel
  out += "\x3B";
  return out;
}

std::string RealTTF(std::string_view family) { return sfnt(ttf_tables(family)); }

std::string RealWOFF2(std::string_view family) {
  // Directory order with loca after glyf; each table is a known tag, glyf and loca with the
  // null transform (version 3), the others with version 0.
  static const std::vector<std::pair<std::string, int>> kOrder = {
      {"OS/2", 6}, {"cmap", 0}, {"glyf", 10}, {"loca", 11}, {"head", 1},
      {"hhea", 2}, {"hmtx", 3}, {"maxp", 4},  {"name", 5},  {"post", 7}};
  const std::vector<Table> tables = ttf_tables(family);
  const std::string font = sfnt(tables);
  auto data_of = [&](const std::string& tag) {
    for (const auto& t : tables) {
      if (t.tag == tag) return t.data;
    }
    return std::string();
  };
  std::string directory;
  std::string stream;
  for (const auto& [tag, index] : kOrder) {
    const std::string data = data_of(tag);
    const bool glyph = tag == "glyf" || tag == "loca";
    // The top two bits hold the transform version, giving 0xCA for glyf and 0xCB for loca.
    directory.push_back(static_cast<char>(index | (glyph ? 0xC0 : 0)));
    // UIntBase128 of the length.
    std::string len;
    uint32_t v = static_cast<uint32_t>(data.size());
    do {
      // Groups of seven bits are taken from the low end and inserted in front; all but the last
      // byte carry the high bit. 300 becomes 0x82 0x2C, and the empty glyf still gets one zero
      // byte.
      len.insert(len.begin(), static_cast<char>((v & 0x7F) | (len.empty() ? 0 : 0x80)));
      v >>= 7;
    } while (v != 0);
    directory += len;
    stream += data;
  }
  // Brotli: window 16, one uncompressed meta-block of the stream, then an empty last one.
  const uint32_t bits = ((static_cast<uint32_t>(stream.size()) - 1) << 4) | (1u << 20);
  std::string brotli;
  brotli.push_back(static_cast<char>(bits & 0xFF));
  brotli.push_back(static_cast<char>((bits >> 8) & 0xFF));
  brotli.push_back(static_cast<char>((bits >> 16) & 0xFF));
  brotli += stream;
  brotli.push_back('\x03');

  const uint32_t header = 48;
  uint32_t total = header + static_cast<uint32_t>(directory.size() + brotli.size());
  // The header's length field includes the final padding, so the total is rounded up before the
  // header is written.
  total = (total + 3) / 4 * 4;
  std::string out = "wOF2";
  be32(out, 0x00010000);  // flavor
  be32(out, total);
  be16(out, static_cast<uint32_t>(kOrder.size()));
  be16(out, 0);  // reserved
  be32(out, static_cast<uint32_t>(font.size()));
  be32(out, static_cast<uint32_t>(brotli.size()));
  be16(out, 1);  // major version
  be16(out, 0);
  for (int i = 0; i < 5; ++i) be32(out, 0);  // no metadata, no private data
  out += directory;
  out += brotli;
  out.resize(total, '\0');
  return out;
}

}  // namespace rookhollow::testing
