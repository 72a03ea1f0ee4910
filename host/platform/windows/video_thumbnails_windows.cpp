/*
 * Turns a file path into JPEG bytes. The path must be an absolute drive or UNC path of an existing
 * file that is not a folder. The shell's image factory then fits the item's picture into an
 * edge-by-edge square as an HBITMAP, and the imaging component encodes that bitmap into a memory
 * stream whose bytes are copied out. Com owns each interface pointer along the way, so every early
 * return releases what was already acquired. The UTF-8 entry clamps edge to 1..4096 and quality to
 * 0..100 before the wide overload runs, and each failing step ends in an empty vector.
 */
#include "host/platform/windows/video_thumbnails_windows.h"

#include <oaidl.h>
#include <objbase.h>
#include <shobjidl.h>
#include <wincodec.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "host/platform/video_thumbnails.h"

namespace host::platform {

namespace {

// Releases the interface it holds when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // The held pointer is released before its address is handed out, so an out-parameter call that
  // overwrites p_ cannot leak the previous interface.
  T** put() {
    reset();
    return &p_;
  }
  // For calls that fill a void** out-parameter, such as CoCreateInstance and QueryInterface.
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Only an absolute path to a file (not a folder, not a shell namespace name
// such as "::{...}" or a URL) becomes a shell item.
bool isAbsoluteFilePath(const std::wstring& path) {
  // Fewer than three characters cannot hold "C:\" or a UNC prefix. An embedded NUL would cut the
  // name short at c_str(), so the file checked would not be the one given.
  if (path.size() < 3 || path.find(L'\0') != std::wstring::npos) return false;
  const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                     path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path[0] == L'\\' && path[1] == L'\\';
  if (!drive && !unc) return false;
  // One call both confirms that the file exists (a missing one gives INVALID_FILE_ATTRIBUTES) and
  // lets folders and devices be refused.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

namespace internal {

bool encodeBitmapToJpegStream(HBITMAP bitmap, int32_t quality, IStream* stream) {
  if (!bitmap || !stream) return false;
  Com<IWICImagingFactory> factory;
  // The newer factory class is tried first. Encoding fails only when neither class can be created.
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.putVoid())) &&
      FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.putVoid()))) {
    return false;
  }
  Com<IWICBitmap> source;
  if (FAILED(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapUsePremultipliedAlpha, source.put()))) {
    return false;
  }
  Com<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put()))) return false;
  if (FAILED(encoder->Initialize(stream, WICBitmapEncoderNoCache))) return false;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (FAILED(encoder->CreateNewFrame(frame.put(), options.put()))) return false;
  // The encoder may hand back no property bag. The frame is then initialized with null options and
  // keeps its own quality.
  if (options) {
    // A bag that refuses the value leaves the encoder's default quality.
    PROPBAG2 option{};
    option.dwType = PROPBAG2_TYPE_DATA;
    option.vt = VT_R4;
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    // Quality 75 becomes 0.75f. Out-of-range values are clamped first, so -5 gives 0.0f and 150
    // gives 1.0f.
    value.fltVal = static_cast<float>(std::clamp(quality, 0, 100)) / 100.0f;
    options->Write(1, &option, &value);
  }
  if (FAILED(frame->Initialize(options.get()))) return false;

  UINT width = 0;
  UINT height = 0;
  if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0) return false;
  if (FAILED(frame->SetSize(width, height))) return false;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->SetPixelFormat(&format))) return false;  // `format` now holds what the encoder takes

  // The converter bridges the source's pixel format to whichever format the frame settled on, so
  // WriteSource hands over pixels the encoder accepts.
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.put()))) return false;
  if (FAILED(converter->Initialize(source.get(), format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return false;
  }
  if (FAILED(frame->WriteSource(converter.get(), nullptr))) return false;
  if (FAILED(frame->Commit())) return false;
  if (FAILED(encoder->Commit())) return false;
  return true;
}

}  // namespace internal

std::vector<uint8_t> EncodeBitmapToJpeg(HBITMAP bitmap, int32_t quality) {
  Com<IStream> stream;
  // A null HGLOBAL with TRUE lets the stream allocate its own memory and free it when the stream
  // is released.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return {};
  if (!internal::encodeBitmapToJpegStream(bitmap, quality, stream.get())) return {};

  STATSTG stat{};
  // The size must be non-zero and fit the ULONG count passed to Read below, so the casts cannot
  // drop bytes.
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 ||
      stat.cbSize.QuadPart > 0x7fffffffULL) {
    return {};
  }
  LARGE_INTEGER start{};
  // Encoding leaves the position at the end, where a read would return nothing, so the stream is
  // rewound first.
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
  ULONG read = 0;
  // A short read counts as failure, so a truncated JPEG is never returned.
  if (FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) || read != bytes.size()) return {};
  return bytes;
}

std::vector<uint8_t> GenerateVideoThumbnail(const std::wstring& path, int32_t edge, int32_t quality) {
  if (!isAbsoluteFilePath(path) || edge < 1) return {};
  Com<IShellItemImageFactory> images;
  {
    Com<IShellItem> item;
    if (FAILED(SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItem, item.putVoid()))) return {};
    if (FAILED(item->QueryInterface(IID_IShellItemImageFactory, images.putVoid()))) return {};
  }
  HBITMAP bitmap = nullptr;
  const SIZE size{edge, edge};
  // RESIZETOFIT scales the picture to fit within the edge-by-edge box.
  const HRESULT got = images->GetImage(size, SIIGBF_RESIZETOFIT, &bitmap);
  // The factory is let go as soon as the bitmap exists, before the slower encoding.
  images.reset();
  if (FAILED(got) || !bitmap) return {};
  std::vector<uint8_t> jpeg = EncodeBitmapToJpeg(bitmap, quality);
  // The bitmap belongs to this function and is deleted whether or not encoding produced bytes.
  DeleteObject(bitmap);
  return jpeg;
}

std::vector<uint8_t> WindowsVideoThumbnails::GenerateVideoThumbnail(const std::string& path, int32_t edge,
                                                                    int32_t quality) {
  // An edge of 10000 becomes 4096 and 0 becomes 1. A path that is not valid UTF-8 converts to
  // empty and is then refused by the path check.
  return platform::GenerateVideoThumbnail(internal::toWide(path), std::clamp(edge, 1, 4096),
                                          std::clamp(quality, 0, 100));
}

// Each call makes a fresh instance; the class keeps no state between calls.
std::shared_ptr<VideoThumbnails> systemVideoThumbnails() { return std::make_shared<WindowsVideoThumbnails>(); }

}  // namespace host::platform
