// The shell thumbnailer and its JPEG encoder under Wine. Wine's shell gives a
// 1 x 1 picture for every file, so sizes are checked on bitmaps made here and
// the whole road only for giving a JPEG at all.
#include <gtest/gtest.h>

#include "host/platform/windows/video_thumbnails_windows.h"

#include <objbase.h>
#include <wincodec.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/common/test_names.h"

namespace host::platform {
namespace {

// Each test runs on a single-threaded COM apartment: SetUp fails the test unless CoInitializeEx
// succeeds, and TearDown balances it with CoUninitialize, so decodeJpeg's CoCreateInstance and the
// encoder have COM ready on this thread.
class ShellThumbnails : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

// A top-down 32-bit bitmap with noise in it, so the quality shows in the size.
HBITMAP makeBitmap(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, so pixels[0] is the top-left pixel and rows follow
  // in order.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // A failed CreateDIBSection returns nullptr, which each test asserts against before encoding.
  if (!bitmap) return nullptr;
  auto* pixels = static_cast<uint32_t*>(bits);
  // A fixed-seed linear congruential generator gives the same noise on every run, so encoded sizes
  // can be compared from run to run.
  uint32_t seed = 12345;
  // At 32 bits per pixel the rows have no padding, so the buffer is exactly width * height words.
  for (int i = 0; i < width * height; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Alpha is forced opaque, and the colour takes the seed's upper 24 bits.
    pixels[i] = 0xff000000u | (seed >> 8);
  }
  return bitmap;
}

// ok is set only when every decode step succeeded and the container was JPEG; otherwise width and
// height stay 0.
struct Decoded {
  bool ok = false;
  UINT width = 0;
  UINT height = 0;
};

// Reads the bytes back with the imaging component's own JPEG decoder.
Decoded decodeJpeg(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory)))) {
    return out;
  }
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  GUID container{};
  // The && chain stops at the first failed step. The container check rejects bytes that decode as
  // an image of some other format.
  if (SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), static_cast<DWORD>(jpeg.size()))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetContainerFormat(&container)) && container == GUID_ContainerFormatJpeg &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&out.width, &out.height))) {
    out.ok = true;
  }
  // Each object that was created is released, whichever step failed.
  if (frame) frame->Release();
  if (decoder) decoder->Release();
  if (stream) stream->Release();
  factory->Release();
  return out;
}

// A JPEG needs the start-of-image marker FF D8 first and the end-of-image marker FF D9 last; a
// buffer of 4 bytes or fewer is rejected.
bool looksLikeJpeg(const std::vector<uint8_t>& bytes) {
  return bytes.size() > 4 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[bytes.size() - 2] == 0xff &&
         bytes[bytes.size() - 1] == 0xd9;
}

TEST_F(ShellThumbnails, TheEncoderKeepsTheBitmapsSize) {
  // The sizes cover landscape, portrait, the smallest bitmap, and an odd 301 x 7 that fits no
  // 8-pixel JPEG block evenly.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{320, 180}, {180, 320}, {1, 1}, {301, 7}}) {
    HBITMAP bitmap = makeBitmap(width, height);
    ASSERT_NE(bitmap, nullptr);
    const std::vector<uint8_t> jpeg = EncodeBitmapToJpeg(bitmap, 70);
    // The bitmap is deleted as soon as it is encoded; the returned bytes are checked only after
    // that.
    DeleteObject(bitmap);
    EXPECT_TRUE(looksLikeJpeg(jpeg)) << width << "x" << height;
    const Decoded decoded = decodeJpeg(jpeg);
    EXPECT_TRUE(decoded.ok) << width << "x" << height;
    EXPECT_EQ(decoded.width, UINT(width));
    EXPECT_EQ(decoded.height, UINT(height));
  }
}

TEST_F(ShellThumbnails, LowerQualitiesAreNeverLargerAndOutOfRangeValuesStillEncode) {
  HBITMAP bitmap = makeBitmap(320, 180);
  ASSERT_NE(bitmap, nullptr);
  const std::vector<uint8_t> low = EncodeBitmapToJpeg(bitmap, 10);
  const std::vector<uint8_t> high = EncodeBitmapToJpeg(bitmap, 90);
  // Qualities of -5 and 500 lie outside 0 to 100, yet each must still decode as a JPEG.
  const std::vector<uint8_t> below = EncodeBitmapToJpeg(bitmap, -5);
  const std::vector<uint8_t> above = EncodeBitmapToJpeg(bitmap, 500);
  DeleteObject(bitmap);
  ASSERT_TRUE(looksLikeJpeg(low));
  ASSERT_TRUE(looksLikeJpeg(high));
  // Windows' encoder makes fewer bytes at 10 than at 90; Wine's takes the
  // option and keeps its own quality, so here the sizes may also be equal.
  EXPECT_LE(low.size(), high.size());
  EXPECT_TRUE(decodeJpeg(below).ok);
  EXPECT_TRUE(decodeJpeg(above).ok);
}

TEST_F(ShellThumbnails, NoBitmapGivesNoBytes) {
  EXPECT_TRUE(EncodeBitmapToJpeg(nullptr, 70).empty());
  // A made-up non-null value that is no GDI bitmap must give empty bytes, just as a null handle
  // does.
  EXPECT_TRUE(EncodeBitmapToJpeg(reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x1234)), 70).empty());
}

// A stream that takes nothing: the commits fail, and a JPEG cut short must not
// be answered as one.
class FullStream final : public IStream {
 public:
  // IUnknown, IStream and ISequentialStream all resolve to this one object; any other interface
  // gets nullptr and E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IStream || iid == IID_ISequentialStream) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count never frees the object, which lives on the test's stack; refs_ starts at 1 for that
  // owner.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* read) override {
    if (read) *read = 0;
    return S_FALSE;
  }
  // Every write reports zero bytes taken, so no part of the JPEG ever lands in the stream.
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
    if (written) *written = 0;
    return STG_E_MEDIUMFULL;
  }
  // Seeks succeed and report position 0, so only the writes and commits fail.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* position) override {
    if (position) position->QuadPart = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_MEDIUMFULL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return STG_E_MEDIUMFULL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  // Stat reports an empty stream record of stream type, with no name and size 0.
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 1;
};

TEST_F(ShellThumbnails, AStreamThatTakesNothingIsAFailureNotAJpeg) {
  HBITMAP bitmap = makeBitmap(320, 180);
  ASSERT_NE(bitmap, nullptr);
  FullStream stream;
  EXPECT_FALSE(internal::encodeBitmapToJpegStream(bitmap, 70, &stream));
  DeleteObject(bitmap);
}

TEST_F(ShellThumbnails, AFileGivesAJpegAndAnythingElseNoBytes) {
  // A unique directory name keeps concurrent test processes from sharing files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / internal::toWide(testing_support::uniqueName("thumbs"));
  std::filesystem::create_directories(dir);
  const std::filesystem::path clip = dir / L"clip.mp4";
  // The contents are not a video; the shell's thumbnailer is still asked for a picture of this
  // file.
  std::ofstream(clip, std::ios::binary) << "not really a video";

  const std::vector<uint8_t> jpeg = GenerateVideoThumbnail(clip.wstring(), 300, 70);
  EXPECT_TRUE(looksLikeJpeg(jpeg));
  const Decoded decoded = decodeJpeg(jpeg);
  EXPECT_TRUE(decoded.ok);
  // 300 is the requested size, and neither side of the result may exceed it.
  EXPECT_LE(decoded.width, 300u);
  EXPECT_LE(decoded.height, 300u);

  // A missing file, a directory, a bare relative name, an empty path, a shell namespace path and a
  // URL must each give no bytes.
  for (const std::wstring& path : {(dir / L"missing.mp4").wstring(), dir.wstring(), std::wstring(L"clip.mp4"),
                                   std::wstring(), std::wstring(L"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}"),
                                   std::wstring(L"http://example.invalid/a.mp4")}) {
    EXPECT_TRUE(GenerateVideoThumbnail(path, 300, 70).empty()) << internal::toUtf8(path);
  }
  // A requested size of 0 gives no bytes even for a file that works at 300.
  EXPECT_TRUE(GenerateVideoThumbnail(clip.wstring(), 0, 70).empty());

  // Through the service's interface, with the program's UTF-8 paths.
  WindowsVideoThumbnails service;
  // The service takes UTF-8 paths, so the wide paths are converted before each call.
  EXPECT_TRUE(looksLikeJpeg(service.GenerateVideoThumbnail(internal::toUtf8(clip.wstring()), 300, 70)));
  EXPECT_TRUE(service.GenerateVideoThumbnail(internal::toUtf8((dir / L"missing.mp4").wstring()), 300, 70).empty());
  // No ASSERT precedes this line, so the temporary directory is removed even when an expectation
  // fails.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host::platform
