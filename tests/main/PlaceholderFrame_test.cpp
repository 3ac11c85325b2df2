/*
 * Draws placeholder pictures and checks their pixels: a plain opaque background, a glow around the
 * centre and two centred lines of text. Picture copies a buffer out, and expectedLine measures the
 * same text separately, which tells the tests where ink may lie. The cache and failure tests arm
 * faults in the drawing calls: a fault that is still armed after a request, or that did not stop
 * it, shows that the request drew nothing new.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CoreText/CoreText.h"
#include "PlaceholderFrame.h"
#include "testing/FaultInjection.h"

namespace {

// Blue comes first, as in the buffer's rows, which are copied straight into an array of these;
// each must stay four bytes.
struct Pixel {
  std::uint8_t b, g, r, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Rounds to the nearest byte instead of cutting off: 0.043 * 255 = 10.965 gives 11.
std::uint8_t byteOf(double component) {
  return static_cast<std::uint8_t>(std::lround(component * 255));
}

const Pixel kBackground{byteOf(0.067), byteOf(0.051), byteOf(0.043), 255};
// The glow's centre is its brightest colour; text is brighter still in red.
const std::uint8_t kGlowPeakRed = byteOf(0.13);

// A copy of a buffer's pixels, addressed in the picture's user space (y up from the bottom).
class Picture {
 public:
  explicit Picture(CVPixelBufferRef buffer)
      : width_(CVPixelBufferGetWidth(buffer)), height_(CVPixelBufferGetHeight(buffer)) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    pixels_.resize(width_ * height_);
    for (std::size_t row = 0; row < height_; ++row) {
      // Copied row by row, since the buffer's bytes per row may exceed width * 4 while the copy
      // has no padding.
      std::memcpy(&pixels_[row * width_], base + row * CVPixelBufferGetBytesPerRow(buffer),
                  width_ * 4);
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // The copy's row 0 is the top one, so in a picture 400 high y = 0 reads row 399.
  Pixel at(std::size_t x, std::size_t y) const { return pixels_[(height_ - 1 - y) * width_ + x]; }
  // The glow's peak is 33, so ink starts at 35: a glow pixel rounded up by one is not taken for
  // text, and neither are the faintest edges of letters.
  bool isInk(std::size_t x, std::size_t y) const { return at(x, y).r > kGlowPeakRed + 1; }
  // Distance of pixel (x, y)'s centre from the picture's centre.
  double distanceFromCentre(std::size_t x, std::size_t y) const {
    return std::hypot(static_cast<double>(x) + 0.5 - static_cast<double>(width_) * 0.5,
                      static_cast<double>(y) + 0.5 - static_cast<double>(height_) * 0.5);
  }

 private:
  std::size_t width_;
  std::size_t height_;
  std::vector<Pixel> pixels_;
};

// Where a line of the picture should stand, measured with the same fonts.
// Red, green and blue, from 0 to 1.
using Colour = std::array<double, 3>;

// Within the rounding of a component to a byte and of the platform's colour conversion.
void expectColour(const Pixel& pixel, const Colour& colour) {
  EXPECT_NEAR(pixel.r, colour[0] * 255, 2);
  EXPECT_NEAR(pixel.g, colour[1] * 255, 2);
  EXPECT_NEAR(pixel.b, colour[2] * 255, 2);
}

struct ExpectedLine {
  const char* name;
  Colour color;
  double fontSize;
  double baseline;
  double advance;
  double ascent;
  double descent;
};

ExpectedLine expectedLine(const char* text, Colour color, const char* fontName, double fontSize,
                          double baseline) {
  auto name = make<NSString>(fontName);
  auto font = Ref<CTFont>::adopt(CTFontCreateWithName(name.get(), fontSize, nullptr));
  auto string = make<NSAttributedString>(
      text, make<NSDictionary>(NSDictionary::Storage{{std::string(kCTFontAttributeName), font}}));
  auto line = Ref<CTLine>::adopt(CTLineCreateWithAttributedString(string.get()));
  // The bounds are relative to the baseline with y up: an origin.y of -5 and a height of 20 give a
  // descent of 5 and an ascent of 15.
  CGRect bounds = CTLineGetBoundsWithOptions(line.get(), 0);
  return {text,
          color,
          fontSize,
          baseline,
          CGRectGetWidth(bounds),
          bounds.size.height + bounds.origin.y,
          -bounds.origin.y};
}

struct Lines {
  ExpectedLine title;
  ExpectedLine status;
};

// Sizes and baselines follow the height alone: at 1080 the title has size 91.8 on baseline 540,
// the status line size 35.64 on baseline 432.
Lines expectedLines(double height) {
  return {expectedLine("Velm Editor", {0.93, 0.94, 0.96}, "Helvetica-Bold", 0.085 * height,
                       0.5 * height),
          expectedLine("Waiting for the program output", {0.58, 0.62, 0.7}, "Helvetica",
                       0.033 * height, 0.4 * height)};
}

// Whether pixel (x, y) lies in the line's typographic box, widened by a pixel of fringe.
bool inLineBox(const Picture& picture, const ExpectedLine& line, std::size_t x, std::size_t y) {
  double cx = static_cast<double>(picture.width()) * 0.5;
  double px = static_cast<double>(x) + 0.5;
  double py = static_cast<double>(y) + 0.5;
  // Measured from pixel centres, so 1.5 still admits a pixel that begins one whole pixel outside
  // the box.
  return std::abs(px - cx) <= line.advance * 0.5 + 1.5 &&
         py >= line.baseline - line.descent - 1.5 && py <= line.baseline + line.ascent + 1.5;
}

bool hasInkInBox(const Picture& picture, const ExpectedLine& line) {
  for (std::size_t y = 0; y < picture.height(); ++y) {
    for (std::size_t x = 0; x < picture.width(); ++x) {
      if (picture.isInk(x, y) && inLineBox(picture, line, x, y)) return true;
    }
  }
  return false;
}

Ref<CVPixelBuffer> draw(std::int64_t width, std::int64_t height) {
  return PlaceholderFrame::pixelBuffer(width, height);
}

struct SizeCase {
  std::int64_t width;
  std::int64_t height;
  // In the cases below this is 0.55 of the longer side: 0.55 * 1920 = 1056, and 0.55 * 1000 = 550
  // in either orientation.
  double glowRadius;
};

class PlaceholderPictureTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  void SetUp() override {
    buffer_ = draw(GetParam().width, GetParam().height);
    ASSERT_TRUE(buffer_);
    picture_.emplace(buffer_.get());
  }
  const Picture& picture() const { return *picture_; }

 private:
  Ref<CVPixelBuffer> buffer_;
  std::optional<Picture> picture_;
};

TEST_P(PlaceholderPictureTest, EveryPixelIsOpaque) {
  for (std::size_t y = 0; y < picture().height(); ++y) {
    for (std::size_t x = 0; x < picture().width(); ++x)
      ASSERT_EQ(picture().at(x, y).a, 255) << x << "," << y;
  }
}

TEST_P(PlaceholderPictureTest, BeyondTheGlowIsPlainBackground) {
  const Picture& p = picture();
  std::size_t right = p.width() - 1;
  std::size_t top = p.height() - 1;
  // The corners have to lie outside the glow, which a new size must keep true: half the diagonal
  // of 1920 by 1080 is about 1101 against a radius of 1056, that of 1000 by 600 about 583 against
  // 550.
  EXPECT_EQ(p.at(0, 0), kBackground);
  EXPECT_EQ(p.at(right, 0), kBackground);
  EXPECT_EQ(p.at(0, top), kBackground);
  EXPECT_EQ(p.at(right, top), kBackground);
  for (std::size_t y = 0; y < p.height(); ++y) {
    for (std::size_t x = 0; x < p.width(); ++x) {
      if (p.distanceFromCentre(x, y) > GetParam().glowRadius + 1) {
        ASSERT_EQ(p.at(x, y), kBackground) << x << "," << y;
      }
    }
  }
}

TEST_P(PlaceholderPictureTest, GlowReachesItsEndRadius) {
  // Walk in from the top-right corner along the diagonal to the first glow-tinted pixel.
  const Picture& p = picture();
  double reach = 0;
  // At 1920 by 1080 a step is about 1.1 pixels of the diagonal. If no tinted pixel turns up, reach
  // stays 0 and the lower bound fails.
  for (double t = 1; t > 0; t -= 0.0005) {
    auto x = static_cast<std::size_t>(t * static_cast<double>(p.width() - 1));
    auto y = static_cast<std::size_t>(t * static_cast<double>(p.height() - 1));
    if (p.at(x, y) != kBackground) {
      reach = p.distanceFromCentre(x, y);
      break;
    }
  }
  EXPECT_LE(reach, GetParam().glowRadius + 1);
  EXPECT_GE(reach, GetParam().glowRadius * 0.95);
}

TEST_P(PlaceholderPictureTest, GlowIsBrightestAtTheCentreAndFadesOutwards) {
  const Picture& p = picture();
  // The pixels touching the centre from under the title's baseline: the glow's inner
  // colour, which begins at the very centre.
  for (std::size_t x : {p.width() / 2 - 1, p.width() / 2}) {
    SCOPED_TRACE(x);
    expectColour(p.at(x, p.height() / 2 - 1), {0.13, 0.16, 0.24});
  }

  // Along the row between the two lines, from the middle to either edge.
  auto y = static_cast<std::size_t>(0.45 * static_cast<double>(p.height()));
  std::size_t middle = p.width() / 2;
  for (int direction : {1, -1}) {
    Pixel dimmest = p.at(middle, y);
    EXPECT_GT(dimmest.b, kBackground.b + 20);
    // For the walk to the left, -1 becomes the largest size_t and adding it wraps to x - 1.
    // Stepping below 0 then gives SIZE_MAX, which is not less than the width, so one condition
    // ends both walks.
    for (std::size_t x = middle; x < p.width(); x += static_cast<std::size_t>(direction)) {
      // Rounding to bytes may step back up by one.
      Pixel here = p.at(x, y);
      ASSERT_LE(here.b, dimmest.b + 1) << x;
      ASSERT_LE(here.g, dimmest.g + 1) << x;
      ASSERT_LE(here.r, dimmest.r + 1) << x;
      ASSERT_GE(here.b, kBackground.b) << x;
      // Keeps the lowest value so far in each channel, so a slow climb fails even when no single
      // step exceeds one.
      dimmest = {std::min(dimmest.b, here.b), std::min(dimmest.g, here.g),
                 std::min(dimmest.r, here.r), 255};
    }
    // An even tint would pass the loop, so a real drop towards the edge is asked for too.
    EXPECT_LT(dimmest.b, p.at(middle, y).b - 10);
  }
}

TEST_P(PlaceholderPictureTest, LinesAreCentredOnTheirBaselinesAndInkNothingElse) {
  const Picture& p = picture();
  Lines lines = expectedLines(static_cast<double>(p.height()));
  struct Ink {
    // These starting values leave left above right when a line has no ink, which the ASSERT_LT
    // below catches. right is one past the last inked column.
    std::size_t left = SIZE_MAX, right = 0;
    Pixel brightest{0, 0, 0, 0};
  };
  Ink title, status;
  for (std::size_t y = 0; y < p.height(); ++y) {
    for (std::size_t x = 0; x < p.width(); ++x) {
      if (!p.isInk(x, y)) continue;
      bool inTitle = inLineBox(p, lines.title, x, y);
      ASSERT_TRUE(inTitle || inLineBox(p, lines.status, x, y)) << "stray ink at " << x << "," << y;
      Ink& ink = inTitle ? title : status;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x + 1);
      Pixel here = p.at(x, y);
      if (here.r + here.g + here.b > ink.brightest.r + ink.brightest.g + ink.brightest.b) {
        ink.brightest = here;
      }
    }
  }
  // Round letters dip below the baseline and the status line has descenders; the first
  // glyph of each line, V or W, stands on it.
  auto firstGlyphBottom = [&](const ExpectedLine& line, const Ink& ink) {
    // Half the font size, 45 columns for a size of 91.8, keeps the search to the first glyph. Rows
    // are tried from the bottom up, and finding nothing returns the height, far from either
    // baseline.
    auto glyphRight = ink.left + static_cast<std::size_t>(0.5 * line.fontSize);
    for (std::size_t y = 0; y < p.height(); ++y) {
      for (std::size_t x = ink.left; x < glyphRight; ++x) {
        if (p.isInk(x, y) && inLineBox(p, line, x, y)) return y;
      }
    }
    return p.height();
  };
  double cx = static_cast<double>(p.width()) * 0.5;
  for (auto [line, ink] : {std::pair{lines.title, title}, std::pair{lines.status, status}}) {
    SCOPED_TRACE(line.name);
    ASSERT_LT(ink.left, ink.right);
    double left = static_cast<double>(ink.left);
    double right = static_cast<double>(ink.right);
    EXPECT_NEAR((left + right) * 0.5, cx, 0.02 * line.fontSize + 1);
    // Ink and advance differ by the blank margins of the outer glyphs; for a size of 91.8 the
    // allowance is about 6.5 pixels.
    EXPECT_NEAR(right - left, line.advance, 0.06 * line.fontSize + 1);
    EXPECT_NEAR(static_cast<double>(firstGlyphBottom(line, ink)), line.baseline, 1.0);
    // Inside the strokes, where anti-aliasing has nothing to blend, the line's own colour.
    expectColour(ink.brightest, line.color);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaceholderPictureTest,
                         ::testing::Values(SizeCase{1920, 1080, 1056}, SizeCase{1000, 600, 550},
                                           SizeCase{600, 1000, 550}),
                         [](const auto& param) {
                           return std::to_string(param.param.width) + "x" +
                                  std::to_string(param.param.height);
                         });

TEST(PlaceholderPictureTest, LineWiderThanThePictureIsCutAtBothSides) {
  Ref<CVPixelBuffer> buffer = draw(100, 400);
  ASSERT_TRUE(buffer);
  Picture p(buffer.get());
  ExpectedLine title = expectedLines(400).title;
  // Guards the premise: at height 400 the title has size 34, and if it fitted into 100 pixels, ink
  // at the edges would not be expected.
  ASSERT_GT(title.advance, 100);
  bool leftEdge = false;
  bool rightEdge = false;
  for (auto y = static_cast<std::size_t>(title.baseline);
       y < static_cast<std::size_t>(title.baseline + title.ascent); ++y) {
    leftEdge = leftEdge || p.isInk(0, y);
    rightEdge = rightEdge || p.isInk(99, y);
  }
  EXPECT_TRUE(leftEdge);
  EXPECT_TRUE(rightEdge);
}

class PlaceholderCacheTest : public ::testing::Test {
 protected:
  // A fault left armed by one test would otherwise fail a call in a later one.
  void TearDown() override { platform_testing::clearFaults(); }
};

TEST_F(PlaceholderCacheTest, SameSizeAgainIsTheSameBufferAndNoDrawing) {
  CVPixelBuffer* first = draw(320, 180).get();  // only the cache holds it now
  platform_testing::failNextCall("CVPixelBufferCreate");
  platform_testing::failNextCall("CGBitmapContextCreate");
  Ref<CVPixelBuffer> again = draw(320, 180);
  EXPECT_EQ(again.get(), first);
  // Neither a buffer nor a context was asked for: both faults are still armed.
  EXPECT_TRUE(platform_testing::takeFault("CVPixelBufferCreate"));
  EXPECT_TRUE(platform_testing::takeFault("CGBitmapContextCreate"));
}

TEST_F(PlaceholderCacheTest, AlternatingSizesDrawEveryTime) {
  // Holding each buffer keeps its address from being reused, so a different pointer does mean a
  // new buffer.
  std::vector<Ref<CVPixelBuffer>> made;
  for (int i = 0; i < 4; ++i) {
    // Widths run 160, 320, 160, 320; a cache of two sizes would hand back an earlier buffer at
    // request 2.
    std::int64_t width = i % 2 ? 320 : 160;
    Ref<CVPixelBuffer> buffer = draw(width, 90);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), static_cast<std::size_t>(width));
    EXPECT_EQ(Picture(buffer.get()).at(0, 0), kBackground) << "request " << i;
    for (const Ref<CVPixelBuffer>& earlier : made) EXPECT_NE(buffer, earlier) << "request " << i;
    made.push_back(buffer);
  }
}

TEST_F(PlaceholderCacheTest, FailedCreationGivesNothingAndKeepsTheCachedBuffer) {
  Ref<CVPixelBuffer> kept = draw(320, 180);
  // One fault is armed, for the 640 by 360 request; the zero and negative sizes must give nothing
  // on their own account.
  platform_testing::failNextCall("CVPixelBufferCreate");
  EXPECT_FALSE(draw(640, 360));
  EXPECT_FALSE(draw(0, 180));
  EXPECT_FALSE(draw(320, -180));
  EXPECT_EQ(draw(320, 180), kept);
}

// A failure before anything is drawn gives nothing and caches nothing, so the next request
// draws afresh; a layer that cannot be drawn is left out of a picture that is cached.
struct DrawingFailureCase {
  const char* fault;
  bool drawn;
  // Not used when drawn is false: the test then expects both layers in the picture it draws
  // afresh.
  bool glow;
  bool title;
};

class PlaceholderDrawingFailureTest : public ::testing::TestWithParam<DrawingFailureCase> {
 protected:
  void TearDown() override { platform_testing::clearFaults(); }
};

TEST_P(PlaceholderDrawingFailureTest, UndrawnGivesNothingAndPartlyDrawnIsCached) {
  const DrawingFailureCase& c = GetParam();
  Ref<CVPixelBuffer> earlier = draw(64, 48);  // so that the next size is not the cached one
  ASSERT_TRUE(earlier);
  platform_testing::failNextCall(c.fault);
  Ref<CVPixelBuffer> buffer = draw(400, 300);
  // An empty result means the drawing consumed the fault; otherwise the checks below would
  // describe an ordinary picture.
  EXPECT_FALSE(platform_testing::takeFault(c.fault)) << "the fault was not reached";
  bool glow = c.glow;
  bool title = c.title;
  if (!c.drawn) {
    EXPECT_FALSE(buffer);
    EXPECT_EQ(draw(64, 48), earlier) << "the earlier picture is still the cached one";
    buffer = draw(400, 300);
    glow = title = true;
  }
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->lockCount(), 0);
  Picture p(buffer.get());
  EXPECT_EQ(p.at(0, 0), kBackground);
  // Row 135 lies between the title's baseline at 150 and the status line's at 120, so this pixel
  // shows the glow without text.
  EXPECT_EQ(p.at(200, 135) != kBackground, glow);
  // Measuring creates fonts as well, so it has to wait until the fault has been taken.
  Lines lines = expectedLines(300);
  EXPECT_EQ(hasInkInBox(p, lines.title), title);
  EXPECT_TRUE(hasInkInBox(p, lines.status));
  // A cached picture needs no new buffer, so this fault must have no effect; TearDown disarms it.
  platform_testing::failNextCall("CVPixelBufferCreate");
  EXPECT_EQ(draw(400, 300), buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlaceholderDrawingFailureTest,
    ::testing::Values(DrawingFailureCase{"CVPixelBufferGetBaseAddress", false, false, false},
                      DrawingFailureCase{"CGBitmapContextCreate", false, false, false},
                      DrawingFailureCase{"CGGradientCreateWithColors", true, false, true},
                      DrawingFailureCase{"CTFontCreateWithName", true, true, false}),
    [](const auto& param) { return std::string(param.param.fault); });

}  // namespace
