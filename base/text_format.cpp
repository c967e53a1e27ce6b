/*
 * Text helpers for UTF-8, quoting, log-safe escaping, durations, RFC 3339 time stamps and small
 * number and ASCII utilities, all free functions with no shared mutable state. decodeRune is the
 * core that the UTF-8 and escaping paths build on. A result of width 1 for a byte at or above 0x80
 * marks one byte of invalid UTF-8: validation rejects it, replaceInvalidUtf8 replaces it, and
 * quote and the log functions write it as a \xNN escape. quote and the log functions share
 * appendEscape, so both spell a given code point or byte the same way. Durations are built right
 * to left in a fixed stack buffer, and time stamps are split into calendar fields before
 * formatting.
 */
#include "base/text_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace quillor {
namespace {

using std::chrono::system_clock;
// formatUtc reads the count of t minus its whole seconds as nanoseconds, and parseRFC3339 builds a
// time_point straight from nanoseconds; with a coarser clock the first would print a wrong
// fraction and the second would not compile.
static_assert(std::is_same_v<system_clock::duration, std::chrono::nanoseconds>,
              "time stamps assume a system clock counting nanoseconds");

constexpr char kLowerHex[] = "0123456789abcdef";

// Printable code points (categories L, M, N, P, S and U+0020) as inclusive
// ranges in ascending order, generated from UnicodeData.txt of Unicode 15.0.
constexpr std::pair<char32_t, char32_t> kPrintable[] = {
    {0x0020, 0x007E},   {0x00A1, 0x00AC},   {0x00AE, 0x0377},   {0x037A, 0x037F},
    {0x0384, 0x038A},   {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x052F},
    {0x0531, 0x0556},   {0x0559, 0x058A},   {0x058D, 0x058F},   {0x0591, 0x05C7},
    {0x05D0, 0x05EA},   {0x05EF, 0x05F4},   {0x0606, 0x061B},   {0x061D, 0x06DC},
    {0x06DE, 0x070D},   {0x0710, 0x074A},   {0x074D, 0x07B1},   {0x07C0, 0x07FA},
    {0x07FD, 0x082D},   {0x0830, 0x083E},   {0x0840, 0x085B},   {0x085E, 0x085E},
    {0x0860, 0x086A},   {0x0870, 0x088E},   {0x0898, 0x08E1},   {0x08E3, 0x0983},
    {0x0985, 0x098C},   {0x098F, 0x0990},   {0x0993, 0x09A8},   {0x09AA, 0x09B0},
    {0x09B2, 0x09B2},   {0x09B6, 0x09B9},   {0x09BC, 0x09C4},   {0x09C7, 0x09C8},
    {0x09CB, 0x09CE},   {0x09D7, 0x09D7},   {0x09DC, 0x09DD},   {0x09DF, 0x09E3},
    {0x09E6, 0x09FE},   {0x0A01, 0x0A03},   {0x0A05, 0x0A0A},   {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28},   {0x0A2A, 0x0A30},   {0x0A32, 0x0A33},   {0x0A35, 0x0A36},
    {0x0A38, 0x0A39},   {0x0A3C, 0x0A3C},   {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A59, 0x0A5C},   {0x0A5E, 0x0A5E},
    {0x0A66, 0x0A76},   {0x0A81, 0x0A83},   {0x0A85, 0x0A8D},   {0x0A8F, 0x0A91},
    {0x0A93, 0x0AA8},   {0x0AAA, 0x0AB0},   {0x0AB2, 0x0AB3},   {0x0AB5, 0x0AB9},
    {0x0ABC, 0x0AC5},   {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACD},   {0x0AD0, 0x0AD0},
    {0x0AE0, 0x0AE3},   {0x0AE6, 0x0AF1},   {0x0AF9, 0x0AFF},   {0x0B01, 0x0B03},
    {0x0B05, 0x0B0C},   {0x0B0F, 0x0B10},   {0x0B13, 0x0B28},   {0x0B2A, 0x0B30},
    {0x0B32, 0x0B33},   {0x0B35, 0x0B39},   {0x0B3C, 0x0B44},   {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4D},   {0x0B55, 0x0B57},   {0x0B5C, 0x0B5D},   {0x0B5F, 0x0B63},
    {0x0B66, 0x0B77},   {0x0B82, 0x0B83},   {0x0B85, 0x0B8A},   {0x0B8E, 0x0B90},
    {0x0B92, 0x0B95},   {0x0B99, 0x0B9A},   {0x0B9C, 0x0B9C},   {0x0B9E, 0x0B9F},
    {0x0BA3, 0x0BA4},   {0x0BA8, 0x0BAA},   {0x0BAE, 0x0BB9},   {0x0BBE, 0x0BC2},
    {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCD},   {0x0BD0, 0x0BD0},   {0x0BD7, 0x0BD7},
    {0x0BE6, 0x0BFA},   {0x0C00, 0x0C0C},   {0x0C0E, 0x0C10},   {0x0C12, 0x0C28},
    {0x0C2A, 0x0C39},   {0x0C3C, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56},   {0x0C58, 0x0C5A},   {0x0C5D, 0x0C5D},   {0x0C60, 0x0C63},
    {0x0C66, 0x0C6F},   {0x0C77, 0x0C8C},   {0x0C8E, 0x0C90},   {0x0C92, 0x0CA8},
    {0x0CAA, 0x0CB3},   {0x0CB5, 0x0CB9},   {0x0CBC, 0x0CC4},   {0x0CC6, 0x0CC8},
    {0x0CCA, 0x0CCD},   {0x0CD5, 0x0CD6},   {0x0CDD, 0x0CDE},   {0x0CE0, 0x0CE3},
    {0x0CE6, 0x0CEF},   {0x0CF1, 0x0CF3},   {0x0D00, 0x0D0C},   {0x0D0E, 0x0D10},
    {0x0D12, 0x0D44},   {0x0D46, 0x0D48},   {0x0D4A, 0x0D4F},   {0x0D54, 0x0D63},
    {0x0D66, 0x0D7F},   {0x0D81, 0x0D83},   {0x0D85, 0x0D96},   {0x0D9A, 0x0DB1},
    {0x0DB3, 0x0DBB},   {0x0DBD, 0x0DBD},   {0x0DC0, 0x0DC6},   {0x0DCA, 0x0DCA},
    {0x0DCF, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DE6, 0x0DEF},
    {0x0DF2, 0x0DF4},   {0x0E01, 0x0E3A},   {0x0E3F, 0x0E5B},   {0x0E81, 0x0E82},
    {0x0E84, 0x0E84},   {0x0E86, 0x0E8A},   {0x0E8C, 0x0EA3},   {0x0EA5, 0x0EA5},
    {0x0EA7, 0x0EBD},   {0x0EC0, 0x0EC4},   {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECE},
    {0x0ED0, 0x0ED9},   {0x0EDC, 0x0EDF},   {0x0F00, 0x0F47},   {0x0F49, 0x0F6C},
    {0x0F71, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FBE, 0x0FCC},   {0x0FCE, 0x0FDA},
    {0x1000, 0x10C5},   {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},
    {0x124A, 0x124D},   {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},
    {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},
    {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},
    {0x12D8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},
    {0x1380, 0x1399},   {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},
    {0x1681, 0x169C},   {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},
    {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x180F, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},
    {0x1900, 0x191E},   {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},
    {0x1944, 0x196D},   {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},
    {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},
    {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B4C},   {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},
    {0x1C3B, 0x1C49},   {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},
    {0x1CD0, 0x1CFA},   {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},
    {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFE},   {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},
    {0x2074, 0x208E},   {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},
    {0x2100, 0x218B},   {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},
    {0x2B76, 0x2B95},   {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},
    {0x2DA0, 0x2DA6},   {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},
    {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},
    {0x2DE0, 0x2E5D},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFB},   {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},
    {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},
    {0x3220, 0xA48C},   {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},
    {0xA700, 0xA7CA},   {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA82C},   {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},
    {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},
    {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},
    {0xAA50, 0xAA59},   {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},
    {0xAB30, 0xAB6B},   {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},
    {0xFBD3, 0xFD8F},   {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},
    {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC},   {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},
    {0xFFFC, 0xFFFD},   {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C},
    {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D},
    {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592},
    {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C},
    {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2},
    {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F},
    {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6},
    {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72},
    {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1},
    {0x10EFD, 0x10F27}, {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB},
    {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC},
    {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4},
    {0x11200, 0x11211}, {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA},
    {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310},
    {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659},
    {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A},
    {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2},
    {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47},
    {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11B00, 0x11B09}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
    {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x11FB0, 0x11FB0},
    {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342F}, {0x13440, 0x13455},
    {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69},
    {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
    {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
    {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245},
    {0x1D2C0, 0x1D2D3}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB},
    {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E},
    {0x1DF25, 0x1DF2A}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E4D0, 0x1E4F9},
    {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE},
    {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959},
    {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03},
    {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27},
    {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B},
    {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B},
    {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57},
    {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F},
    {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72},
    {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89},
    {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB},
    {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE},
    {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC},
    {0x1F700, 0x1F776}, {0x1F77B, 0x1F7D9}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887},
    {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5},
    {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF}, {0xE0100, 0xE01EF},
};

}  // namespace

// ---- UTF-8 -----------------------------------------------------------------

DecodedRune decodeRune(std::string_view s, std::size_t pos) {
  // Width 1 on failure lets callers step past exactly one bad byte and retry at the next. Every
  // valid sequence starting at or above 0x80 is two to four bytes wide, so width 1 there is how
  // callers tell a failure from a decoded U+FFFD.
  constexpr DecodedRune kBad{0xFFFD, 1};
  // pos must be less than s.size(): the first byte is read without a bounds check, while later
  // bytes go through cont.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Checks that byte i lies inside the string, so a sequence cut off at the end fails instead of
  // reading past it, and that it falls in [lo, hi]; narrower ranges are passed only for the second
  // byte.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are left out because they could only encode values below 0x80. Example: C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9, width 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {char32_t(c0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {char32_t(c0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (<= U+10FFFF).
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {char32_t(c0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                (p[3] & 0x3F),
            4};
  }
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF end up here.
  return kBad;
}

void appendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD; every
  // branch below then emits a well-formed sequence.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Skip ASCII eight bytes at a time.
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment requirement; the mask keeps the top bit of
    // each byte, so zero means all eight are ASCII and can be skipped together.
    if (i + 8 <= s.size() &&
        (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    if (d.width == 1) return false;  // a lone byte >= 0x80 is always invalid
    i += d.width;
  }
  return true;
}

// One U+FFFD replaces each byte that does not start a valid sequence, not each bad sequence.
// Example: E2 82 followed by 'x': E2 fails because 'x' is not a continuation byte, then 82 fails
// as a lead byte, giving two replacement characters before "x".
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  // Only a size hint: each replaced byte grows the output by two bytes, since it becomes the three
  // bytes of U+FFFD.
  out.reserve(s.size() + 8);
  std::size_t run = 0;  // start of the pending run of valid bytes
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    if (d.width == 1) {
      // Valid bytes since the last replacement are copied in one append; ASCII and well-formed
      // sequences only advance i.
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + 1;
    }
    i += d.width;
  }
  // Copies the tail after the last replacement; with no invalid bytes this is the whole input.
  out.append(s.substr(run));
  return out;
}

std::string truncateUtf8(std::string_view s, std::size_t maxBytes) {
  // maxBytes counts bytes, not code points; input that already fits is returned whole.
  if (s.size() <= maxBytes) return std::string(s);
  // Find the start of the sequence that the cut would split: at most three
  // continuation bytes back from the cut.
  std::size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  // Example: "a€" is 61 E2 82 AC; with maxBytes 3, s[3] and s[2] are continuation bytes, start
  // stops at 1 on E2, whose sequence is 3 wide, and 1 + 3 > 3, so the result is "a". When
  // s[maxBytes] starts a sequence the loop does not move and the cut stays at maxBytes.
  if (start < maxBytes) {
    const DecodedRune d = decodeRune(s, start);
    // A lead byte that fails to decode (width 1) does not move the cut, so the bytes before the
    // limit are kept as they are.
    if (d.width > 1 && start + d.width > maxBytes) return std::string(s.substr(0, start));
  }
  return std::string(s.substr(0, maxBytes));
}

std::string excerpt(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // "..." is added only when the input was cut, so the result can be up to maxBytes + 3 bytes,
  // fewer when the cut moved back to a sequence boundary.
  return truncateUtf8(s, maxBytes) + "...";
}

// ---- Quoting -----------------------------------------------------------------

bool isPrintableRune(char32_t r) {
  // Below 0x80 only 0x20..0x7E count, so controls and DEL are answered without a search.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintable);
  // First range whose end is >= r.
  const auto* it = std::lower_bound(std::begin(kPrintable), end, r,
                                    [](const auto& range, char32_t v) { return range.second < v; });
  // Relies on kPrintable being sorted with no overlapping ranges. Example: for 0x0378 the first
  // range ending at or after it is {0x037A, 0x037F}, which starts above it, so the result is
  // false.
  return it != end && it->first <= r;
}

namespace {

// Example: 0x1B gives the four characters \x1b.
void appendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// Appends the escape of the code point `r` or, when `invalid`, of the byte
// `r` of invalid UTF-8: the escapes that quote and logSafe share.
void appendEscape(std::string& out, char32_t r, bool invalid) {
  if (invalid) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out.append("\\u");
    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
  } else {
    out.append("\\U");
    // Eight zero-padded hex digits, e.g. 0xE0001 gives \U000e0001.
    for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
  }
}

}  // namespace

// The output always starts and ends with '"'. Example: a, '"', a line feed and byte FF give
// "a\"\n\xff", quotes included.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is taken directly, so decodeRune runs only for bytes at or above 0x80.
    const DecodedRune d = c < 0x80 ? DecodedRune{c, 1} : decodeRune(s, i);
    // A valid ASCII byte also has width 1, so the byte value is what separates decodeRune's
    // failure mark from ordinary ASCII.
    const bool invalid = d.width == 1 && c >= 0x80;
    if (!invalid && (d.rune == '"' || d.rune == '\\')) {
      out.push_back('\\');
      out.push_back(char(d.rune));
    } else if (!invalid && isPrintableRune(d.rune)) {
      // Printable code points keep their original bytes, so multi-byte characters are copied
      // rather than re-encoded.
      out.append(s.substr(i, d.width));
    } else {
      // For an invalid unit the raw byte c is passed, because d.rune then holds U+FFFD rather than
      // the byte.
      appendEscape(out, invalid ? c : d.rune, invalid);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

// ---- Log text ----------------------------------------------------------------

bool isLogUnsafeRune(char32_t r) {
  // Covers the C0 controls including line feed, DEL with the C1 controls 0x80..0x9F, and the
  // listed code points beyond them; a line feed is let through only by nextLogUnit's
  // keepLineFeeds.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

namespace {

// The next unit of `text` at `i` (a code point, or one byte of invalid
// UTF-8) and whether it is written as an escape.
struct LogUnit {
  // d.width is how far the caller advances; for an invalid unit d.rune holds the raw byte, so
  // appendEscape gets it directly.
  DecodedRune d;
  bool invalid;
  bool escaped;
};
LogUnit nextLogUnit(std::string_view text, std::size_t i, bool keepLineFeeds) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    // The same ASCII set as isLogUnsafeRune, except that a line feed stays when keepLineFeeds is
    // set.
    const bool escaped = (c < 0x20 && !(keepLineFeeds && c == '\n')) || c == 0x7F;
    return {{c, 1}, false, escaped};
  }
  const DecodedRune d = decodeRune(text, i);
  // The byte itself is stored as the rune with width 1, so its escape is \xNN of that byte.
  if (d.width == 1) return {{c, 1}, true, true};
  return {d, false, isLogUnsafeRune(d.rune)};
}

}  // namespace

void appendLogSafe(std::string& out, std::string_view text, bool keepLineFeeds) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, most of every line, stands as it is.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII only advances i; its bytes are copied later as part of the pending run.
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    const LogUnit u = nextLogUnit(text, i, keepLineFeeds);
    if (u.escaped) {
      // Flushes the unescaped run before the escape so the output keeps the input's order.
      out.append(text.substr(run, i - run));
      appendEscape(out, u.d.rune, u.invalid);
      // Skips the escaped unit so its bytes are never copied; the escape of a multi-byte code
      // point replaces all of its bytes.
      run = i + u.d.width;
    }
    // Unescaped non-ASCII code points advance by their full width and stay in the pending run.
    i += u.d.width;
  }
  // Copies whatever follows the last escape; text with nothing to escape is copied whole here.
  out.append(text.substr(run));
}

std::string logSafe(std::string_view text) {
  std::string out;
  // A lower bound only, since escapes lengthen the output.
  out.reserve(text.size());
  appendLogSafe(out, text);
  return out;
}

// Escapes as logSafe does but always escapes line feeds, and measures maxBytes against the escaped
// output, stopping before any unit that would not fit so an escape or multi-byte character is
// never split. Example: "ab\ncd" with maxBytes 4: a, b and the two-character \n fill 4 bytes, c
// would make 5, so the result is ab\n followed by "...".
std::string logSafeExcerpt(std::string_view text, std::size_t maxBytes) {
  std::string out;
  // Holds one unit's output so its size can be checked before it is added.
  std::string unit;
  std::size_t i = 0;
  while (i < text.size()) {
    const LogUnit u = nextLogUnit(text, i, false);
    unit.clear();
    if (u.escaped) {
      appendEscape(unit, u.d.rune, u.invalid);
    } else {
      unit.append(text.substr(i, u.d.width));
    }
    if (out.size() + unit.size() > maxBytes) break;
    out.append(unit);
    i += u.d.width;
  }
  // "..." is added only when input was left over, so the result can reach maxBytes + 3; with
  // maxBytes 0 and non-empty text it is just "...".
  if (i < text.size()) out.append("...");
  return out;
}

// ---- Durations -----------------------------------------------------------------

namespace {

// Writes the `prec` low decimal digits of v as a fraction (trailing zeros
// and a point only when something remains) in front of w; returns v / 10^prec.
std::uint64_t fmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  // Writes backwards: w is one past the next free slot and moves down for each character. Example:
  // v = 1500000, prec 6: the five low zeros are dropped, 5 is written, then '.', giving ".5" and
  // returning 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    // print turns on at the first non-zero digit from the right, so trailing zeros are dropped
    // while zeros between digits stay.
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  // With every fraction digit zero no point is written, so whole values print without a fraction.
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  // Zero still writes one digit; otherwise digits are written lowest first while w moves down, so
  // they read in normal order.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string groupDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Inserts a comma every three digits from the right. Example: 1234567: at 7 a comma goes before
  // index 4 ("1234,567"), at 4 before index 1 ("1,234,567"), and at 1 the loop stops. Numbers
  // below 1000 are unchanged.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// Built right to left from the end of buf: unit suffix first, then fraction and integer digits,
// sign last. Below one second a single unit is used (ns, µs or ms, with up to 3 or 6 fraction
// digits), e.g. 1500000 ns gives "1.5ms"; from one second up the form is hours, minutes and
// seconds with up to nine fraction digits.
std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest output, for the minimum int64 count, is "-2562047h47m16.854775808s" at 25 bytes,
  // so 32 leaves room.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the minimum int64 value, whose magnitude does not
  // fit in int64.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Zero has no unit to choose, so "0s" is returned directly and the 's' already in buf is
    // discarded.
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // The two bytes go in reverse order so they read C2 B5, the UTF-8 of U+00B5, giving "µs".
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Example: 3723.5 s: fmtFrac writes ".5" and leaves 3723; 3723 % 60 = 3 seconds with 62
    // minutes left, 62 % 60 = 2, then 1 hour, giving "1h2m3.5s". Zero parts in between are
    // written: exactly one hour gives "1h0m0s".
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only when non-zero, so 59.5 s stays "59.5s".
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // Only the bytes from w to the end were filled.
  return std::string(buf + w, sizeof buf - w);
}

// ---- Time stamps ---------------------------------------------------------------

namespace {

struct SplitTime {
  std::chrono::year_month_day date;
  int hour, minute, second;
  std::int64_t nanos;
};

// floor rounds toward negative infinity, so before 1970 the whole seconds still lie at or below t,
// nanos stays in [0, 1e9) and the time of day in [0, 86400).
SplitTime splitUtc(system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const auto tod = secs - days;
  SplitTime st{year_month_day{sys_days{days}}, 0, 0, 0, (t - secs).count()};
  st.hour = int(tod.count() / 3600);
  st.minute = int(tod.count() / 60 % 60);
  st.second = int(tod.count() % 60);
  return st;
}

std::string formatUtc(system_clock::time_point t, bool withFraction) {
  const SplitTime st = splitUtc(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(st.date.year()),
                                unsigned(st.date.month()), unsigned(st.date.day()), st.hour,
                                st.minute, st.second);
  if (withFraction && st.nanos != 0) {
    // Example: 120000000 prints as "120000000" and is trimmed to "12", giving ".12"; nanos is
    // non-zero here, so the trimmed string is never empty.
    std::string frac = fmt::format("{:09d}", st.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

bool localTm(system_clock::time_point t, std::tm& tm) {
  // Whole seconds are passed since time_t carries no fraction; localtime_r fills the caller's tm
  // rather than a shared buffer.
  const std::time_t tt = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  return localtime_r(&tt, &tm) != nullptr;
}

}  // namespace

std::string formatRFC3339Nano(system_clock::time_point t) { return formatUtc(t, true); }

std::string formatRFC3339(system_clock::time_point t) { return formatUtc(t, false); }

std::string formatRFC3339Local(system_clock::time_point t) {
  std::tm tm{};
  // When the local conversion fails, the UTC form without fraction is returned instead.
  if (!localTm(t, tm)) return formatRFC3339(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff counts seconds east of UTC; a zero offset is written as Z, matching the UTC formats.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    // Example: off = -16200 gives a = 16200, 16200 / 3600 = 4 and 16200 / 60 % 60 = 30, so
    // "-04:30"; any seconds in the offset are dropped.
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

std::string formatLocal(system_clock::time_point t, const char* format) {
  std::tm tm{};
  if (!localTm(t, tm)) return {};
  std::string buf(64, '\0');
  // strftime returns 0 when the result does not fit, so the buffer grows fourfold, trying 64, 256,
  // 1024 and 4096 bytes before giving up.
  for (; buf.size() <= 4096; buf.resize(buf.size() * 4)) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return {};  // an empty result, or one too long to be meant
}

Result<system_clock::time_point> parseRFC3339(std::string_view s) {
  // The input is shown through quote, so control or invalid bytes in it appear escaped in the
  // error.
  auto bad = [&] { return failf("parsing time {} as RFC 3339: bad format", quote(s)); };
  // Reads s[pos, pos+len) as digits into a number in [lo, hi].
  bool ok = true;
  // num records failure in ok instead of returning it, so all fields are read before one check; it
  // never reads past s, counting a missing digit as a failure.
  auto num = [&](std::size_t pos, std::size_t len, int lo, int hi) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    if (v < lo || v > hi) ok = false;
    return v;
  };
  constexpr std::size_t kBaseLen = 19;  // "2006-01-02T15:04:05"
  // The length check keeps every fixed index inside s; 'T' must be upper case.
  if (s.size() < kBaseLen || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  const int year = num(0, 4, 0, 9999);
  const int month = num(5, 2, 1, 12);
  const int day = num(8, 2, 1, 31);
  const int hour = num(11, 2, 0, 23);
  const int minute = num(14, 2, 0, 59);
  // Seconds are capped at 59, so a leap second :60 is rejected; the day is checked against its
  // month below.
  const int second = num(17, 2, 0, 59);
  if (!ok) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month(month),
                                        std::chrono::day(day)};
  // Example: 2023-02-29 passes the 1..31 check but not ymd.ok(), giving this error.
  if (!ymd.ok()) return failf("parsing time {}: day out of range", quote(s));

  std::size_t pos = kBaseLen;
  std::int64_t nanos = 0;
  // A point counts only when a digit follows; otherwise it is left for the zone check, which
  // rejects it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Any number of fraction digits is accepted, but only the first nine are kept, so finer
      // precision is truncated, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    // Pads short fractions: ".5" gives 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  const std::string_view zone = s.substr(pos);
  std::int64_t offset = 0;  // seconds east of UTC
  // Only an upper-case Z or exactly six characters ±hh:mm are accepted; anything else after the
  // time, including nothing, is rejected.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return bad();
    const int oh = num(pos + 1, 2, 0, 23);
    const int om = num(pos + 4, 2, 0, 59);
    if (!ok) return bad();
    // Example: +05:30 gives (5 * 60 + 30) * 60 = 19800.
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted, so 12:00+02:00 is 10:00 UTC; days is negative before 1970 and the
  // sum holds the same way.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A signed 64-bit nanosecond count covers only about 292 years either side of 1970, so most of
  // the years 0..9999 accepted above end in the out of range error; the upper check leaves room
  // for nanos, which only adds.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // secs * 1e9 + nanos must fit in the clock's signed 64-bit count.
  if (secs > (kMax - nanos) / 1'000'000'000 || secs < kMin / 1'000'000'000) {
    return failf("parsing time {}: out of range", quote(s));
  }
  return system_clock::time_point(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// ---- Numbers -------------------------------------------------------------------

std::optional<std::int64_t> parseLeadingInt(std::string_view s) {
  std::size_t i = 0;
  // Leading whitespace and an optional sign are allowed; anything after the digits is ignored, so
  // "  42abc" gives 42.
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const std::size_t first = i;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    // Checks, before the step, that v * 10 - digit stays at or above the minimum; division rounds
    // toward zero, which for these negative values gives the needed bound.
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  // A lone sign, or no digits at all, gives nullopt.
  if (i == first) return std::nullopt;
  if (!neg) {
    // "-9223372036854775808" ends exactly at the minimum and is returned, but the same digits
    // without the sign have no positive value and fail here.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  // Returns a view into s, valid only while s's storage is; empty or all-whitespace input gives an
  // empty view.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Copies s first, then passes each char through the single-char asciiLower.
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Different lengths differ at once; otherwise bytes are compared after asciiLower, so only case
  // differences that it folds are ignored.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace quillor
