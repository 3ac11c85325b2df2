/*
 * Checks how BGRA pictures become the formats offered to PipeWire: which formats there are and in
 * what order, how large a packed frame is, and which bytes come out. The conversion tests pair
 * each YUV layout with each colour, fill a padded picture with that one colour, convert it, and
 * find the samples through the offset functions in kLayouts. BGRA gets a small patterned picture
 * instead, because its bytes must come out unchanged.
 */
#include "CoreMediaIO/PipeWire/CMIOPipeWireVideoFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/CaseName.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

TEST(PipeWireVideoFormatTest, BGRAComesFirstThenBGRxNV12I420AndYUY2) {
  std::vector<std::string> names;
  for (const CMIOPipeWireVideoFormat& format : CMIOPipeWireVideoFormat::offered())
    names.push_back(format.name());
  EXPECT_EQ(names, (std::vector<std::string>{"BGRA", "BGRx", "NV12", "I420", "YUY2"}));
  EXPECT_EQ(CMIOPipeWireVideoFormat::withID(SPA_VIDEO_FORMAT_NV12)->name(), std::string("NV12"));
  EXPECT_EQ(CMIOPipeWireVideoFormat::withID(SPA_VIDEO_FORMAT_RGBA), nullptr);
}

// A colour, and its values in BT.601 at limited range (16-235 luma, 16-240 chroma).
struct Colour {
  const char* name;
  // In the byte order of a BGRA pixel, so red is {0, 0, 255}.
  std::array<std::uint8_t, 3> bgr;
  std::array<int, 3> yuv;
};

// Luma is 16 plus 219 times the weighted colour: grey gives 16 + 219 * 128 / 255, about 126. Greys
// have no colour difference, so both chroma values stay at the midpoint, 128.
constexpr Colour kColours[] = {
    {"White", {255, 255, 255}, {235, 128, 128}}, {"Black", {0, 0, 0}, {16, 128, 128}},
    {"Red", {0, 0, 255}, {81, 90, 240}},         {"Green", {0, 255, 0}, {145, 54, 34}},
    {"Blue", {255, 0, 0}, {41, 240, 110}},       {"Grey", {128, 128, 128}, {126, 128, 128}},
};

// Where a format keeps pixel (x, y)'s Y, U and V in a packed frame.
struct Layout {
  const char* name;
  spa_video_format id;
  std::array<std::size_t, 3> (*offsets)(std::size_t x, std::size_t y);
};

// 2,073,600 bytes, which is also where the chroma starts in NV12 and I420.
constexpr std::size_t kLuma = std::size_t{kWidth} * kHeight;
constexpr Layout kLayouts[] = {
    {"NV12", SPA_VIDEO_FORMAT_NV12,
     [](std::size_t x, std::size_t y) {
       // Each 2x2 block shares one U, V pair, so a chroma row is as wide as a luma row. Pixel
       // (977, 540) has its U at 2,073,600 + 270 * 1920 + 976 = 2,592,976 and its V one byte
       // later.
       std::size_t chroma = kLuma + (y / 2) * kWidth + (x / 2) * 2;
       return std::array<std::size_t, 3>{y * kWidth + x, chroma, chroma + 1};
     }},
    {"I420", SPA_VIDEO_FORMAT_I420,
     [](std::size_t x, std::size_t y) {
       // U and V are separate planes, each a quarter of the luma, so V starts at 5/4 of it. Pixel
       // (1919, 1079) has chroma index 518,399 and its V at 3,110,399, the last byte of the frame.
       std::size_t chroma = (y / 2) * (kWidth / 2) + x / 2;
       return std::array<std::size_t, 3>{y * kWidth + x, kLuma + chroma, kLuma * 5 / 4 + chroma};
     }},
    {"YUY2", SPA_VIDEO_FORMAT_YUY2,
     [](std::size_t x, std::size_t y) {
       // Four bytes, Y U Y V, hold two neighbouring pixels. For x = 977 the group starts 1952
       // bytes into the row, and the odd column takes the second Y, at offset 2.
       std::size_t pair = y * kWidth * 2 + (x / 2) * 4;
       return std::array<std::size_t, 3>{pair + (x % 2) * 2, pair + 1, pair + 3};
     }},
};

struct ConversionCase {
  std::string name;
  Layout layout;
  Colour colour;
};

// Three layouts times six colours make 18 cases, named like NV12White.
std::vector<ConversionCase> conversionCases() {
  std::vector<ConversionCase> cases;
  for (const Layout& layout : kLayouts)
    for (const Colour& colour : kColours)
      cases.push_back({std::string(layout.name) + colour.name, layout, colour});
  return cases;
}

class PipeWireVideoFormatConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(PipeWireVideoFormatConversionTest, AFlatColourBecomesItsBT601LimitedRangeValues) {
  const ConversionCase& c = GetParam();
  const CMIOPipeWireVideoFormat* format = CMIOPipeWireVideoFormat::withID(c.layout.id);
  ASSERT_TRUE(format);
  EXPECT_TRUE(format->isYUV());
  // Rows padded past the picture, as a pixel buffer's may be.
  std::size_t fromStride = kWidth * 4 + 64;
  std::vector<std::uint8_t> from(fromStride * kHeight);
  for (std::size_t y = 0; y < kHeight; ++y)
    for (std::size_t x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = from.data() + y * fromStride + x * 4;
      pixel[0] = c.colour.bgr[0];
      pixel[1] = c.colour.bgr[1];
      pixel[2] = c.colour.bgr[2];
      pixel[3] = 255;
    }
  // One byte past the frame shows whether the conversion writes beyond it.
  std::vector<std::uint8_t> to(format->frameBytes(kWidth, kHeight) + 1, 0xA5);
  ASSERT_TRUE(format->writeFromBGRA(from.data(), fromStride, to.data(), kWidth, kHeight));
  EXPECT_EQ(to.back(), 0xA5) << "written past the frame";
  // The first and last pixels test the ends of the planes; (1, 1) must find the same chroma as (0,
  // 0), and (977, 540) is an odd column in mid-picture.
  for (auto [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1}, {977, 540}, {1919, 1079}}) {
    std::array<std::size_t, 3> at = c.layout.offsets(x, y);
    for (std::size_t component = 0; component < 3; ++component) {
      // The tolerance of 2 leaves room for rounding in the conversion.
      EXPECT_NEAR(to[at[component]], c.colour.yuv[component], 2)
          << "YUV"[component] << " at " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, PipeWireVideoFormatConversionTest,
                         testing::ValuesIn(conversionCases()), caseName);

struct SizeCase {
  const char* name;
  spa_video_format id;
  std::uint32_t stride;
  std::size_t frameBytes;
};

class PipeWireVideoFormatSizeTest : public testing::TestWithParam<SizeCase> {};

// The stride is that of the first plane: I420 reports 1920 although its chroma rows are 960 bytes.
// NV12 and I420 take 1920 * 1080 * 3 / 2 = 3,110,400 bytes, YUY2 takes 3840 * 1080 = 4,147,200.
TEST_P(PipeWireVideoFormatSizeTest, AFrameIsPackedPlanes) {
  const SizeCase& c = GetParam();
  const CMIOPipeWireVideoFormat* format = CMIOPipeWireVideoFormat::withID(c.id);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->stride(kWidth), c.stride);
  EXPECT_EQ(format->frameBytes(kWidth, kHeight), c.frameBytes);
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireVideoFormatSizeTest,
                         testing::Values(SizeCase{"BGRA", SPA_VIDEO_FORMAT_BGRA, 7680, 8'294'400},
                                         SizeCase{"BGRx", SPA_VIDEO_FORMAT_BGRx, 7680, 8'294'400},
                                         SizeCase{"NV12", SPA_VIDEO_FORMAT_NV12, 1920, 3'110'400},
                                         SizeCase{"I420", SPA_VIDEO_FORMAT_I420, 1920, 3'110'400},
                                         SizeCase{"YUY2", SPA_VIDEO_FORMAT_YUY2, 3840, 4'147'200}),
                         caseName);

TEST(PipeWireVideoFormatTest, BGRAIsCopiedRowByRowWithoutThePadding) {
  const CMIOPipeWireVideoFormat* format = CMIOPipeWireVideoFormat::withID(SPA_VIDEO_FORMAT_BGRA);
  ASSERT_TRUE(format);
  EXPECT_FALSE(format->isYUV());
  constexpr std::uint32_t width = 5, height = 3;
  // Rows of 20 picture bytes lie 32 apart, 96 bytes in all, so the counter below never wraps and
  // every source byte is distinct. Copied padding or a shifted row therefore shows: to[20] must
  // equal from[32].
  std::size_t fromStride = width * 4 + 12;
  std::vector<std::uint8_t> from(fromStride * height);
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> to(format->frameBytes(width, height));
  ASSERT_TRUE(format->writeFromBGRA(from.data(), fromStride, to.data(), width, height));
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width * 4; ++x)
      EXPECT_EQ(to[y * width * 4 + x], from[y * fromStride + x]);
}

}  // namespace
