#include "imaging/imaging.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace corvane::imaging;

namespace {

// An RGB image filled with one colour.
Image solid_rgb(int w, int h, int r, int g, int b) {
  Pix* p = pixCreate(w, h, 32);
  l_uint32 v = 0;
  composeRGBPixel(r, g, b, &v);
  pixSetAllArbitrary(p, v);
  return Image(p);
}

// An 8-bit grey image filled with one level.
Image solid_grey(int w, int h, int level) {
  Pix* p = pixCreate(w, h, 8);
  pixSetAllArbitrary(p, static_cast<l_uint32>(level));
  return Image(p);
}

l_uint32 grey_at(const Image& img, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(img.pix(), x, y, &v);
  return v;
}

std::string encode_as(const Image& img, l_int32 format) {
  l_uint8* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(pixWriteMem(&data, &size, img.pix(), format), 0);
  std::string out(reinterpret_cast<char*>(data), size);
  lept_free(data);
  return out;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("imaging_test_" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(ImagingDecode, ReadsEveryCommonFormatFromMemory) {
  Image rgb = solid_rgb(37, 23, 200, 40, 10);
  Image grey = solid_grey(37, 23, 90);
  const struct {
    l_int32 format;
    const char* name;
  } cases[] = {{IFF_PNG, "png"},       {IFF_JFIF_JPEG, "jpeg"}, {IFF_BMP, "bmp"},
               {IFF_TIFF_ZIP, "tiff"}, {IFF_GIF, "gif"},        {IFF_PNM, "pnm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GIF holds colour-mapped pictures only; grey is the simple case.
    const std::string bytes = encode_as(c.format == IFF_GIF ? grey : rgb, c.format);
    EXPECT_EQ(sniff_format(bytes), c.name);
    auto img = decode_memory(bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width(), 37);
    EXPECT_EQ(img->height(), 23);
  }
}

TEST(ImagingDecode, ExplainsWhatWentWrong) {
  EXPECT_EQ(decode_memory("").error(), "the file is empty");
  EXPECT_EQ(decode_memory("hello, this is plain text").error(), "unrecognised image format");
  std::string png = encode_as(solid_rgb(50, 50, 1, 2, 3), IFF_PNG);
  EXPECT_EQ(decode_memory(png.substr(0, 40)).error(), "the PNG data could not be decoded");

  // The header alone is enough to know the size, even when the pixels are cut off.
  auto header = probe_memory(png.substr(0, 40));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->format, "png");
  EXPECT_EQ(header->width, 50);
  EXPECT_EQ(header->height, 50);
  EXPECT_EQ(probe_memory("\x89PNG\r\n\x1a\n").error(), "the PNG header could not be read");
  EXPECT_EQ(probe_memory("GIF? no").error(), "unrecognised image format");

  auto missing = decode_file("/nonexistent-dir/page.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read /nonexistent-dir/page.png: No such file or directory");
}

TEST(ImagingDecode, ReadsFilesRegardlessOfTheirName) {
  TempDir dir;
  const fs::path path = dir.path() / "scan.DATA";
  std::ofstream(path, std::ios::binary) << encode_as(solid_grey(9, 4, 77), IFF_PNG);
  auto img = decode_file(path);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 9);
  EXPECT_EQ(img->height(), 4);
  EXPECT_EQ(grey_at(*img, 3, 2), 77u);
}

TEST(ImagingConvert, RgbAndGreyFromAnyDepth) {
  Pix* bw = pixCreate(8, 8, 1);
  pixSetPixel(bw, 2, 3, 1);  // 1 = black in a 1-bpp image
  Image one_bit(bw);

  auto grey = to_grey(one_bit);
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->depth(), 8);
  EXPECT_EQ(grey_at(*grey, 2, 3), 0u);
  EXPECT_EQ(grey_at(*grey, 0, 0), 255u);

  auto rgb = to_rgb(one_bit);
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->depth(), 32);

  // Pure red through BT.601 weights: 0.299 × 255 = 76.2.
  auto red_grey = to_grey(solid_rgb(4, 4, 255, 0, 0));
  ASSERT_TRUE(red_grey);
  EXPECT_NEAR(static_cast<double>(grey_at(*red_grey, 1, 1)), 76.0, 1.0);

  EXPECT_FALSE(to_rgb(Image()));
}

TEST(ImagingRotate, QuarterTurnsAreExact) {
  // A 3 × 2 grey image with one dark pixel at the top-left corner.
  Image src = solid_grey(3, 2, 255);
  pixSetPixel(src.pix(), 0, 0, 0);
  const struct {
    int degrees;
    int w, h, dark_x, dark_y;
  } cases[] = {
      {0, 3, 2, 0, 0}, {90, 2, 3, 1, 0}, {180, 3, 2, 2, 1}, {270, 2, 3, 0, 2}, {-90, 2, 3, 0, 2}, {450, 2, 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    auto r = rotate_quarter(src, c.degrees);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width(), c.w);
    EXPECT_EQ(r->height(), c.h);
    EXPECT_EQ(grey_at(*r, c.dark_x, c.dark_y), 0u);
  }
  EXPECT_EQ(rotate_quarter(src, 45).error(), "cannot turn the image by 45 degrees: only multiples of 90 turn exactly");
  // The source is untouched.
  EXPECT_EQ(grey_at(src, 0, 0), 0u);
}

TEST(ImagingRotate, AnyAngleKeepsEveryPixel) {
  auto turned = rotate(solid_grey(100, 40, 0), 30.0);
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_GE(turned->width(), 100);
  EXPECT_GE(turned->height(), 40);
  auto exact = rotate(solid_grey(100, 40, 0), 90.0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->width(), 40);
  EXPECT_EQ(exact->height(), 100);
}

TEST(ImagingResize, HeightRules) {
  const struct {
    int w, h, target;
    HeightRounding rounding;
    int expected;
  } cases[] = {
      {2480, 3508, 1500, HeightRounding::kTruncateSingle, 2121},
      {3000, 2001, 1500, HeightRounding::kRoundHalfUp, 1001},
      {3000, 2001, 1500, HeightRounding::kTruncateSingle, 1000},
      {1000, 1500, 1500, HeightRounding::kRoundHalfUp, 2250},
      {1501, 1000, 1500, HeightRounding::kTruncateSingle, 999},
      {4, 3, 2, HeightRounding::kRoundHalfUp, 2},  // 1.5 rounds up
      {0, 10, 1500, HeightRounding::kRoundHalfUp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(scaled_height(c.w, c.h, c.target, c.rounding), c.expected);
  }
}

TEST(ImagingResize, GivesExactlyTheRequestedSize) {
  const struct {
    int w, h, target;
    HeightRounding rounding;
    int expected_h;
  } cases[] = {
      {2480, 3508, 1500, HeightRounding::kTruncateSingle, 2121},
      {3000, 2001, 1500, HeightRounding::kRoundHalfUp, 1001},
      {700, 991, 1500, HeightRounding::kRoundHalfUp, 2124},
      {1503, 7, 1500, HeightRounding::kTruncateSingle, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto r = resize_to_width(solid_rgb(c.w, c.h, 10, 20, 30), c.target, c.rounding);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width(), c.target);
    EXPECT_EQ(r->height(), c.expected_h);
  }
  // Content survives: a mid-grey page stays mid-grey.
  auto g = resize_to_width(solid_grey(300, 200, 128), 150, HeightRounding::kRoundHalfUp);
  ASSERT_TRUE(g);
  EXPECT_NEAR(static_cast<double>(grey_at(*g, 75, 50)), 128.0, 1.0);

  EXPECT_FALSE(resize_to_width(solid_grey(10, 10, 0), 0, HeightRounding::kRoundHalfUp));
  EXPECT_FALSE(resize_to_width(solid_grey(3000, 1, 0), 1500, HeightRounding::kTruncateSingle));  // height 0
}

TEST(ImagingJpeg, EncodesAndWrites) {
  Image src = solid_rgb(64, 48, 30, 120, 250);
  auto jpeg = encode_jpeg(src, 70);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  auto back = decode_memory(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 64);
  EXPECT_EQ(back->height(), 48);

  // Lower quality, smaller file, on a noisy picture.
  Pix* noisy = pixCreate(128, 128, 8);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) pixSetPixel(noisy, x, y, static_cast<l_uint32>((x * 37 + y * 91 + x * y) % 256));
  Image noise(noisy);
  EXPECT_LT(encode_jpeg(noise, 30)->size(), encode_jpeg(noise, 95)->size());

  EXPECT_EQ(encode_jpeg(src, 0).error(), "JPEG quality must be between 1 and 100");

  TempDir dir;
  auto ok = write_jpeg(src, dir.path() / "out.jpg", 90);
  ASSERT_TRUE(ok) << ok.error();
  auto from_file = decode_file(dir.path() / "out.jpg");
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->width(), 64);

  auto bad = write_jpeg(src, dir.path() / "missing" / "out.jpg", 90);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "cannot write " + (dir.path() / "missing" / "out.jpg").string() + ": No such file or directory");
}

TEST(ImagingStats, GreyStandardDeviation) {
  EXPECT_DOUBLE_EQ(*grey_std_dev(solid_grey(50, 30, 200)), 0.0);

  // Half black, half white: mean 127.5, deviation 127.5.
  Image half = solid_grey(10, 10, 255);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 5; ++x) pixSetPixel(half.pix(), x, y, 0);
  EXPECT_DOUBLE_EQ(*grey_std_dev(half), 127.5);

  // Levels 0, 10, 20, 30: population deviation sqrt(125).
  Image steps = solid_grey(4, 1, 0);
  for (int x = 0; x < 4; ++x) pixSetPixel(steps.pix(), x, 0, static_cast<l_uint32>(10 * x));
  EXPECT_NEAR(*grey_std_dev(steps), std::sqrt(125.0), 1e-12);

  // A colour page is measured on its grey levels.
  EXPECT_DOUBLE_EQ(*grey_std_dev(solid_rgb(20, 20, 90, 160, 30)), 0.0);
  EXPECT_FALSE(grey_std_dev(Image()));
}

namespace {

// A colour image whose every pixel differs from its neighbours, so that any
// difference in decoding or in the grey weights shows.
Image noisy_rgb(int w, int h, unsigned seed) {
  Pix* p = pixCreate(w, h, 32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      l_uint32 v = 0;
      composeRGBPixel((seed >> 8) & 0xff, (seed >> 16) & 0xff, (x * 7 + y * 3) & 0xff, &v);
      pixSetPixel(p, x, y, v);
    }
  }
  return Image(p);
}

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The grey-only JPEG decoder gives what decoding and then converting to grey
// gives: every pixel, the size and the resolution the header carries.
TEST(ImagingJpeg, DecodesStraightToTheGreyOfTheFullDecode) {
  const fs::path fixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures";
  Image with_resolution = noisy_rgb(333, 47, 7);
  pixSetResolution(with_resolution.pix(), 300, 300);
  auto grey_source = to_grey(noisy_rgb(64, 31, 3));
  ASSERT_TRUE(grey_source);
  struct Case {
    const char* what;
    std::string jpeg;
  };
  for (const Case& c : {
           Case{"colour at 90, odd size, 300 dpi", *encode_jpeg(with_resolution, 90)},
           Case{"colour at 70, width not a multiple of 16", *encode_jpeg(noisy_rgb(1501, 19, 11), 70)},
           Case{"a grey JPEG", *encode_jpeg(*grey_source, 80)},
           Case{"a scanned page", slurp_file(fixtures / "ocr/invoice_scan.jpg")},
           Case{"a small photo", slurp_file(fixtures / "scanner/small.jpg")},
       }) {
    SCOPED_TRACE(c.what);
    auto reference = decode_memory(c.jpeg);
    ASSERT_TRUE(reference) << reference.error();
    auto expected = to_grey(*reference);
    ASSERT_TRUE(expected);
    auto got = decode_jpeg_grey(c.jpeg);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->depth(), 8);
    l_int32 same = 0;
    pixEqual(got->pix(), expected->pix(), &same);
    EXPECT_TRUE(same);
    EXPECT_EQ(pixGetXRes(got->pix()), pixGetXRes(expected->pix()));
    EXPECT_EQ(pixGetYRes(got->pix()), pixGetYRes(expected->pix()));
  }
  // Not a JPEG, or one cut short: as the full decode answers.
  EXPECT_FALSE(decode_jpeg_grey(encode_as(solid_rgb(8, 8, 1, 2, 3), IFF_PNG)));
  EXPECT_FALSE(decode_jpeg_grey(""));
  const std::string whole = *encode_jpeg(noisy_rgb(200, 120, 5), 90);
  const std::string cut = whole.substr(0, whole.size() / 2);
  auto full = decode_memory(cut);
  auto got = decode_jpeg_grey(cut);
  ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(full));
  if (full) {
    l_int32 same = 0;
    pixEqual(got->pix(), to_grey(*full)->pix(), &same);
    EXPECT_TRUE(same);
  }
}

// Page PNGs are decoded without Leptonica's reader; the image must be the one
// that reader makes: pixels, depth, samples per pixel and resolution.
TEST(ImagingDecode, PagePngsAreTheImageLeptonicasReaderMakes) {
  Image at_300 = noisy_rgb(251, 37, 9);
  pixSetResolution(at_300.pix(), 300, 300);
  auto grey = to_grey(noisy_rgb(99, 20, 4));
  ASSERT_TRUE(grey);
  Image rgba = noisy_rgb(40, 30, 2);
  pixSetSpp(rgba.pix(), 4);
  Image with_text = noisy_rgb(16, 16, 8);
  pixSetText(with_text.pix(), "a comment");
  struct Case {
    const char* what;
    std::string png;
  };
  for (const Case& c : {
           Case{"RGB at 300 dpi", *encode_png(at_300)},
           Case{"RGB without a resolution", *encode_png(noisy_rgb(17, 5, 1))},
           Case{"grey, width not a multiple of 4", *encode_png(*grey)},
           Case{"RGBA (left to Leptonica)", *encode_png(rgba)},
           Case{"with a text chunk", encode_as(with_text, IFF_PNG)},
           Case{"one bit (left to Leptonica)", encode_as(Image(pixCreate(19, 7, 1)), IFF_PNG)},
       }) {
    SCOPED_TRACE(c.what);
    Pix* reference = pixReadMem(reinterpret_cast<const l_uint8*>(c.png.data()), c.png.size());
    ASSERT_NE(reference, nullptr);
    Image expected(reference);
    // Nothing reaches stderr, the scan worker's error channel, on either path.
    testing::internal::CaptureStderr();
    auto got = decode_memory(c.png);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(got) << got.error();
    l_int32 same = 0;
    pixEqual(got->pix(), expected.pix(), &same);
    EXPECT_TRUE(same);
    EXPECT_EQ(got->depth(), expected.depth());
    EXPECT_EQ(pixGetSpp(got->pix()), pixGetSpp(expected.pix()));
    EXPECT_EQ(pixGetXRes(got->pix()), pixGetXRes(expected.pix()));
    EXPECT_EQ(pixGetYRes(got->pix()), pixGetYRes(expected.pix()));
    const char* got_text = pixGetText(got->pix());
    const char* expected_text = pixGetText(expected.pix());
    EXPECT_EQ(std::string(got_text ? got_text : ""), std::string(expected_text ? expected_text : ""));
    // The JPEG the worker makes from it is byte for byte the same.
    EXPECT_TRUE(*encode_jpeg(*got, 70) == *encode_jpeg(expected, 70));
  }
  // Cut short: as Leptonica's reader answers, an error.
  const std::string png = *encode_png(noisy_rgb(64, 64, 3));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decode_memory(png.substr(0, png.size() / 2)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
