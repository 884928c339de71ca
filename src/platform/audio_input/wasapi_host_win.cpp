/*
 * Captures audio through WASAPI shared mode and lists the endpoints it can come from. A device
 * object holds just an endpoint id or the error met while reading it, and each query opens the
 * endpoint again on the calling thread. Building a stream starts a thread that opens the endpoint,
 * reports the outcome through answer_ and then loops in serve(), draining packets into one reused
 * block that goes to the data callback. play() and the destructor steer that thread with command_
 * under mutex_ plus the wake_ event. COM objects of a stream are created, used and released on its
 * thread alone.
 */
#include "platform/audio_input/wasapi_host_win.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "support/thread.h"
#include "support/win_text_win.h"

namespace sarvo::platform::audio_input::wasapi {
namespace {

// Largest block handed to a data callback, in frames.
constexpr uint32_t kMaxBlockFrames = 4096;
// Default delivery period when the caller leaves the buffer size to us.
constexpr uint32_t kDefaultPeriodMs = 10;
// The shared-mode buffer asked for, in 100-ns units (the system may give more).
// Generous: capture is for recording, not for low latency, and a late thread loses nothing.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms
// How often a running stream looks whether its endpoint is still active.
constexpr DWORD kStateCheckMs = 100;
// Bounds the wait for the stream thread to open or start the stream.
constexpr auto kThreadAnswerTimeout = std::chrono::seconds(10);

// Property keys and format GUIDs, defined here rather than taken from import libraries.
constexpr PROPERTYKEY kFriendlyName{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// Shares its GUID with kFriendlyName and differs in the trailing number. friendly_name() tries it
// second.
constexpr PROPERTYKEY kDeviceDesc{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};
constexpr GUID kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// ---- COM helpers ----

template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // Leaves the source null, so the reference is released once, by the new owner.
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For calls that return an interface through an out-parameter. Whatever was held is released
  // first, because the callee overwrites the pointer without looking at it. Calling this just to
  // read the pointer would therefore drop it; get() is for that.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM for the calling thread, for the scope's lifetime. A thread that already runs COM in another
// mode keeps it (the calls made here work in either).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE, which means
  // COM was already running here in the same mode. RPC_E_CHANGED_MODE is a failure code that added
  // no reference, so nothing is undone for it. COM pointers must be declared after the scope, so
  // that they are released before this runs.
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

std::string failure(std::string_view what, HRESULT hr) { return fmt::format("{}: {}", what, win::hresult_text(hr)); }

std::expected<Com<IMMDeviceEnumerator>, std::string> enumerator() {
  Com<IMMDeviceEnumerator> e;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                e.put_void());
  if (FAILED(hr)) return std::unexpected(failure("cannot reach the audio endpoints", hr));
  return e;
}

std::expected<std::string, std::string> endpoint_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  HRESULT hr = device->GetId(&id);
  // The error is the bare system text without a context prefix; list() stores it in the device,
  // whose id() then returns it.
  if (FAILED(hr) || !id) return std::unexpected(win::hresult_text(hr));
  std::string text = win::to_utf8(id);
  // GetId allocates the string with the COM allocator and the caller owns it, so it is freed once
  // the UTF-8 copy exists.
  CoTaskMemFree(id);
  return text;
}

std::expected<Com<IMMDevice>, std::string> open_endpoint(IMMDeviceEnumerator* e, const std::string& id) {
  Com<IMMDevice> device;
  std::wstring wide = win::to_wide(id);
  HRESULT hr = e->GetDevice(wide.c_str(), device.put());
  if (FAILED(hr)) return std::unexpected(failure("The input device is no longer available", hr));
  return device;
}

// The parts of a WAVEFORMATEX that reading samples depends on. container_bits is the storage size
// of a sample; a device with 24 valid bits in 32-bit containers has 32 here, and its samples are
// read as full 32-bit integers because the valid bits sit at the top.
struct MixFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t container_bits = 0;
  bool is_float = false;
};

std::expected<MixFormat, std::string> describe(const WAVEFORMATEX* f) {
  MixFormat m{f->nChannels, f->nSamplesPerSec, f->wBitsPerSample, false};
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    m.is_float = true;
  } else if (f->wFormatTag == WAVE_FORMAT_PCM) {
    m.is_float = false;
  } else if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
    // The cast needs the 22 extra bytes checked above: WAVEFORMATEXTENSIBLE is 40 bytes,
    // WAVEFORMATEX 18. With a smaller cbSize, SubFormat would lie past the end of the allocation.
    const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    if (IsEqualGUID(x->SubFormat, kSubtypeFloat)) m.is_float = true;
    else if (IsEqualGUID(x->SubFormat, kSubtypePcm)) m.is_float = false;
    else return std::unexpected(std::string("the device's sample format is not supported"));
  } else {
    return std::unexpected(fmt::format("the device's sample format is not supported (tag {})", f->wFormatTag));
  }
  // Keeps zero out of the later arithmetic. The bit depth is not checked here; callers pass the
  // result to sample_format_of() for that.
  if (m.channels == 0 || m.rate == 0) return std::unexpected(std::string("the device reports no channels or no rate"));
  return m;
}

// Doubles as the list of sample layouts read_float() and read_i16() can handle. open() refuses a
// format that gives nullopt here, so those two need no error path.
std::optional<SampleFormat> sample_format_of(const MixFormat& m) {
  if (m.is_float) {
    if (m.container_bits == 32) return SampleFormat::F32;
    if (m.container_bits == 64) return SampleFormat::F64;
    return std::nullopt;
  }
  switch (m.container_bits) {
    case 8: return SampleFormat::U8;
    case 16: return SampleFormat::I16;
    case 24: return SampleFormat::I24;
    case 32: return SampleFormat::I32;
    default: return std::nullopt;
  }
}

// Owns the block GetMixFormat allocates, so that every early return frees it.
struct CoFormat {
  WAVEFORMATEX* f = nullptr;
  ~CoFormat() {
    if (f) CoTaskMemFree(f);
  }
};

// The endpoint's shared-mode format. A render endpoint has none for capture.
std::expected<MixFormat, std::string> mix_format(IMMDevice* device) {
  Com<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return std::unexpected(failure("cannot open the device", hr));
  CoFormat format;
  hr = client->GetMixFormat(&format.f);
  if (FAILED(hr) || !format.f) return std::unexpected(failure("cannot read the device's format", hr));
  return describe(format.f);
}

// Asks the endpoint itself whether it captures or renders. An id alone does not tell, and
// devices() lists both kinds.
std::expected<EDataFlow, std::string> data_flow(IMMDevice* device) {
  Com<IMMEndpoint> endpoint;
  HRESULT hr = device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void());
  if (FAILED(hr)) return std::unexpected(failure("cannot read the endpoint's direction", hr));
  EDataFlow flow = eCapture;
  hr = endpoint->GetDataFlow(&flow);
  if (FAILED(hr)) return std::unexpected(failure("cannot read the endpoint's direction", hr));
  return flow;
}

std::expected<std::string, std::string> friendly_name(IMMDevice* device) {
  Com<IPropertyStore> store;
  HRESULT hr = device->OpenPropertyStore(STGM_READ, store.put());
  if (FAILED(hr)) return std::unexpected(failure("cannot read the device's properties", hr));
  // Takes the first key that yields non-empty text. A failed read, a value of another type and an
  // empty string all count as missing and move on to the next key.
  for (const PROPERTYKEY& key : {kFriendlyName, kDeviceDesc}) {
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = store->GetValue(key, &value);
    std::string text;
    if (SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal) text = win::to_utf8(value.pwszVal);
    // Frees the string inside the variant, which is why the text is copied out first. It also runs
    // when the value was not a string, since other types may own memory too.
    PropVariantClear(&value);
    if (!text.empty()) return text;
  }
  return std::unexpected(std::string("the device has neither a friendly name nor a description"));
}

// ---- streams ----

// One sample of the capture format, read at `p`, as a float in [-1, 1).
inline float read_float(const uint8_t* p, const MixFormat& m) {
  if (m.is_float) {
    if (m.container_bits == 64) {
      double d;
      std::memcpy(&d, p, 8);
      return static_cast<float>(d);
    }
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  switch (m.container_bits) {
    // 8-bit PCM is unsigned with its middle at 128: 128 gives 0.0, 0 gives -1.0 and 255 gives
    // about 0.992.
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0f;
    }
    case 24: {
      // The three little-endian bytes go into the upper 24 bits of a 32-bit integer, so the
      // sample's sign bit lands in the integer's sign bit and no separate sign extension is
      // needed. Bytes 00 00 40 become 0x40000000, and divided by 2^31 that is 0.5; bytes 00 00 80
      // give -1.0.
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                       (static_cast<uint32_t>(p[2]) << 24));
      return static_cast<float>(v / 2147483648.0);
    }
    // Reached for 32-bit integers, the one depth left once open() has checked the format. The
    // division is done in double because a float cannot hold all 32 bits.
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v / 2147483648.0);
    }
  }
}

// 16-bit samples are passed through bit for bit, and wider integers are cut rather than rounded:
// the 24-bit bytes 34 12 C0 give 0xC012, which is -16366. Floats and 8-bit samples take the longer
// way through read_float().
inline int16_t read_i16(const uint8_t* p, const MixFormat& m) {
  if (!m.is_float && m.container_bits == 16) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  if (!m.is_float && m.container_bits >= 24) {
    // The top 16 bits of the integer sample.
    return static_cast<int16_t>((static_cast<uint16_t>(p[m.container_bits / 8 - 1]) << 8) | p[m.container_bits / 8 - 2]);
  }
  float x = read_float(p, m);
  // Full scale does not fit on the positive side: 1.0 becomes 32768 and is clamped to 32767, while
  // -1.0 becomes exactly -32768. Float samples beyond full scale are clamped the same way instead
  // of wrapping to the opposite sign.
  long v = std::lround(static_cast<double>(x) * 32768.0);
  return static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
}

enum class Command { None, Start, Stop };

class WasapiInputStream final : public InputStream {
 public:
  // Returns once the stream thread has opened the endpoint or failed to, so a stream handed out is
  // open but not yet running; play() starts it. The checks come first because the constructor
  // sizes its buffers from these values and serve() divides by the rate.
  static std::expected<InputStreamPtr, std::string> build(std::string endpoint, const StreamConfig& config,
                                                          AnyDataCallback data, ErrorCallback error) {
    if (config.channels == 0 || config.channels > 32)
      return std::unexpected(fmt::format("unsupported channel count: {}", config.channels));
    if (config.sample_rate_hz == 0 || config.sample_rate_hz > 768000)
      return std::unexpected(fmt::format("unsupported sample rate: {} Hz", config.sample_rate_hz));
    if (config.buffer_frames && *config.buffer_frames == 0)
      return std::unexpected(std::string("unsupported buffer size: 0 frames"));
    auto stream = std::unique_ptr<WasapiInputStream>(
        new WasapiInputStream(std::move(endpoint), config, std::move(data), std::move(error)));
    // On failure the unique_ptr destroys the stream here, which stops and joins the thread if it
    // was started.
    if (auto opened = stream->start_thread(); !opened) return std::unexpected(opened.error());
    return InputStreamPtr(std::move(stream));
  }

  // The command is stored before the event is set, so the woken thread finds Stop. The handle is
  // closed after the join because the thread waits on it until then. Callbacks run on the thread
  // joined here, so a stream must not be destroyed from inside one of its own callbacks.
  ~WasapiInputStream() override {
    {
      std::lock_guard lock(mutex_);
      command_ = Command::Stop;
    }
    if (wake_) SetEvent(wake_);
    if (thread_.joinable()) thread_.join();  // no callback runs once the thread is gone
    if (wake_) CloseHandle(wake_);
  }

  // Hands Start to the stream thread and blocks until it answers. Once a start has succeeded,
  // further calls return success without doing anything. The wait releases mutex_ while it sleeps,
  // which lets the thread take the command and store its answer.
  std::expected<void, std::string> play() override {
    std::unique_lock lock(mutex_);
    if (playing_) return {};
    if (!thread_alive_) return std::unexpected(std::string("the stream is no longer usable"));
    command_ = Command::Start;
    // Drops any answer left from an earlier call, which the wait below would otherwise take for
    // the reply to this Start.
    answer_.reset();
    SetEvent(wake_);
    if (!answered_.wait_for(lock, kThreadAnswerTimeout, [&] { return answer_.has_value(); }))
      return std::unexpected(std::string("cannot start the stream: the audio system does not answer"));
    auto result = std::move(*answer_);
    answer_.reset();
    if (result.empty()) {
      playing_ = true;
      return {};
    }
    return std::unexpected(std::move(result));
  }

 private:
  WasapiInputStream(std::string endpoint, const StreamConfig& config, AnyDataCallback data, ErrorCallback error)
      : endpoint_(std::move(endpoint)), config_(config), format_(callback_sample_format(data)), data_(std::move(data)),
        error_(std::move(error)) {
    // A period is the least that take() delivers at the end of a packet, a block the most. With no
    // size asked for, 48000 Hz gives a period of 480 frames and a block of 4096. With 256 asked
    // for, both are 256, so each callback gets exactly 256 frames. A request for 8192 lowers both
    // to 4096. The lower bound of 1 matters below 100 Hz, where 10 ms would round down to 0
    // frames.
    period_frames_ = config_.buffer_frames.value_or(std::max<uint32_t>(1, config_.sample_rate_hz * kDefaultPeriodMs / 1000));
    block_frames_ = config_.buffer_frames ? std::min(*config_.buffer_frames, kMaxBlockFrames) : kMaxBlockFrames;
    period_frames_ = std::min(period_frames_, block_frames_);
    const std::size_t samples = static_cast<std::size_t>(block_frames_) * config_.channels;
    // Every buffer a callback sees is made here, once.
    if (format_ == SampleFormat::F32) floats_.resize(samples);
    else if (format_ == SampleFormat::I16) signed_.resize(samples);
    else unsigned_.resize(samples);
  }

  std::expected<void, std::string> start_thread() {
    // Auto-reset and initially unset. A signal sent while the thread is busy stays pending until
    // its next wait, so a command given before serve() begins is not lost.
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) return std::unexpected(win::error_text(GetLastError()));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("cannot start the stream's thread: {}", e.what()));
    }
    std::unique_lock lock(mutex_);
    // The thread may have answered before this lock was taken. The predicate sees the stored
    // answer at once, where a bare wait would miss the notification.
    if (!answered_.wait_for(lock, kThreadAnswerTimeout, [&] { return answer_.has_value(); })) {
      // The thread is told to stop; the destructor joins it.
      return std::unexpected(std::string("cannot open the device: the audio system does not answer"));
    }
    auto result = std::move(*answer_);
    answer_.reset();
    if (!result.empty()) return std::unexpected(std::move(result));
    return {};
  }

  void answer(std::string result) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(result);
    answered_.notify_all();
  }

  Command take_command() {
    std::lock_guard lock(mutex_);
    // Start is consumed by reading it, so it runs once. Stop is put back and stays visible to
    // later reads.
    return std::exchange(command_, command_ == Command::Stop ? Command::Stop : Command::None);
  }

  // The stream thread: opens the stream, answers, then serves commands and packets until Stop.
  void run() {
    set_current_thread_name("audio-capture");
    ComScope com;
    // Declared after the COM scope, so that its interfaces are released before COM is closed on
    // this thread even if the function is left early.
    State state;
    std::string opened = com.usable() ? open(state) : failure("cannot start COM", com.result());
    bool ok = opened.empty();
    // The flag is lowered before the answer is published, so whoever receives the error already
    // finds the thread marked as gone.
    if (!ok) {
      std::lock_guard lock(mutex_);
      thread_alive_ = false;
    }
    answer(std::move(opened));
    if (ok) serve(state);
    {
      std::lock_guard lock(mutex_);
      thread_alive_ = false;
    }
    if (state.client && state.started) state.client->Stop();
    state = State{};  // every COM object goes on this thread, before COM does
  }

  // What the stream thread holds while the endpoint is open. open() fills it step by step and may
  // leave it half filled on failure; each member has an empty state, so clearing it works at any
  // stage.
  struct State {
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> capture;
    HANDLE packet_event = nullptr;
    MixFormat format;
    uint32_t frame_bytes = 0;
    bool started = false;
    bool failed = false;
    State() = default;
    State(State&&) = default;
    // Written out because the event handle must be closed before it is replaced. Interfaces go in
    // reverse order of creation: the capture service, then its client, then the device. The event
    // is closed after the client that signals it has been released.
    State& operator=(State&& other) {
      capture = std::move(other.capture);
      client = std::move(other.client);
      device = std::move(other.device);
      if (packet_event) CloseHandle(packet_event);
      packet_event = std::exchange(other.packet_event, nullptr);
      format = other.format;
      frame_bytes = other.frame_bytes;
      started = other.started;
      failed = other.failed;
      return *this;
    }
    ~State() {
      if (packet_event) CloseHandle(packet_event);
    }
  };

  // Returns an empty string on success and the error text otherwise, the same convention as
  // answer_. The stream is left initialized but not started.
  std::string open(State& s) {
    auto e = enumerator();
    if (!e) return e.error();
    auto device = open_endpoint(e->get(), endpoint_);
    if (!device) return device.error();
    s.device = std::move(*device);
    auto flow = data_flow(s.device.get());
    if (!flow) return flow.error();
    if (*flow != eCapture) return "The device does not capture audio.";
    HRESULT hr = s.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, s.client.put_void());
    if (FAILED(hr)) return failure("cannot open the device", hr);
    CoFormat mix;
    hr = s.client->GetMixFormat(&mix.f);
    if (FAILED(hr) || !mix.f) return failure("cannot read the device's format", hr);
    auto described = describe(mix.f);
    if (!described) return described.error();

    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    WAVEFORMATEXTENSIBLE own{};
    // Points into `mix` or `own`, so both must outlive the Initialize call below.
    const WAVEFORMATEX* chosen = mix.f;
    if (described->channels == config_.channels && described->rate == config_.sample_rate_hz) {
      // The device's own format; samples are converted to the callback's type here.
      s.format = *described;
    } else {
      // Another channel count or rate: the system converts, into floats or 16-bit integers.
      const bool want_float = format_ == SampleFormat::F32;
      own.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      own.Format.nChannels = config_.channels;
      own.Format.nSamplesPerSec = config_.sample_rate_hz;
      own.Format.wBitsPerSample = want_float ? 32 : 16;
      // Bytes per frame, which the format must state consistently: 16-bit stereo gives 4, and at
      // 48000 Hz the next line gives 192000 bytes per second. The limit of 32 channels in build()
      // keeps this well within a WORD.
      own.Format.nBlockAlign = static_cast<WORD>(own.Format.wBitsPerSample / 8 * config_.channels);
      own.Format.nAvgBytesPerSec = own.Format.nBlockAlign * config_.sample_rate_hz;
      own.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
      own.Samples.wValidBitsPerSample = own.Format.wBitsPerSample;
      // Mono and stereo name their speakers; for more channels a mask of 0 leaves the positions
      // unassigned.
      own.dwChannelMask = config_.channels == 1 ? SPEAKER_FRONT_CENTER
                          : config_.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                                  : 0;
      own.SubFormat = want_float ? kSubtypeFloat : kSubtypePcm;
      chosen = &own.Format;
      s.format = MixFormat{config_.channels, config_.sample_rate_hz, own.Format.wBitsPerSample, want_float};
      flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    }
    if (!sample_format_of(s.format)) return "the device's sample format is not supported";
    // The step from frame to frame in take(); 24-bit stereo gives 6 bytes.
    s.frame_bytes = static_cast<uint32_t>(s.format.container_bits / 8) * s.format.channels;

    // The fourth argument, the device period, must be 0 in shared mode.
    hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, chosen, nullptr);
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) return failure("The input device is no longer available", hr);
    if (FAILED(hr))
      return (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM)
                 ? failure(fmt::format("the device cannot capture {} channel(s) at {} Hz", config_.channels,
                                       config_.sample_rate_hz), hr)
                 : failure("cannot open the device", hr);
    s.packet_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!s.packet_event) return win::error_text(GetLastError());
    // With the event-callback flag, the client must have its event before Start, or Start fails.
    hr = s.client->SetEventHandle(s.packet_event);
    if (FAILED(hr)) return failure("cannot open the device", hr);
    hr = s.client->GetService(__uuidof(IAudioCaptureClient), s.capture.put_void());
    if (FAILED(hr)) return failure("cannot open the device", hr);
    return {};
  }

  // Runs on the stream thread until Stop. A failed stream does not leave the loop: it goes quiet
  // and waits without a timeout for the destructor's wake-up.
  void serve(State& s) {
    HANDLE events[2] = {wake_, s.packet_event};
    ULONGLONG last_check = GetTickCount64();
    while (true) {
      // While running: wake for packets, and at least every period (some systems signal late).
      DWORD timeout = s.started && !s.failed ? std::max<DWORD>(1, period_frames_ * 1000 / config_.sample_rate_hz)
                                             : INFINITE;
      // With 480 frames at 48000 Hz the timeout is 10 ms. The command is read after each wake-up
      // whatever caused it, so a Stop is noticed even when a packet or the timeout woke the
      // thread.
      DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout);
      Command command = take_command();
      if (command == Command::Stop) return;
      if (command == Command::Start) {
        HRESULT hr = s.client->Start();
        if (SUCCEEDED(hr)) {
          s.started = true;
          // Empty text tells play() that the start succeeded.
          answer({});
        } else {
          answer(failure("cannot start the stream", hr));
        }
      }
      // Before Start there is nothing to fetch, and after a failure neither the packets nor the
      // endpoint are looked at again. This also keeps the error callback to one call per stream.
      if (!s.started || s.failed) continue;
      if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_TIMEOUT || woke == WAIT_OBJECT_0) {
        if (HRESULT hr = drain(s); FAILED(hr)) fail(s, hr);
      }
      if (!s.failed && GetTickCount64() - last_check >= kStateCheckMs) {
        last_check = GetTickCount64();
        // The endpoint's state, and the stream's own padding: some systems (wine) report a lost
        // endpoint only there, while the packet calls just see no more data.
        DWORD state = 0;
        UINT32 padding = 0;
        HRESULT hr = s.device->GetState(&state);
        if (FAILED(hr) || state != DEVICE_STATE_ACTIVE) fail(s, AUDCLNT_E_DEVICE_INVALIDATED);
        else if (HRESULT padding_hr = s.client->GetCurrentPadding(&padding); FAILED(padding_hr)) fail(s, padding_hr);
      }
    }
  }

  // Sets the flag before calling out, then reports on the stream thread. The client is not stopped
  // here; run() does that when the loop ends.
  void fail(State& s, HRESULT hr) {
    s.failed = true;
    StreamError error;
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == static_cast<HRESULT>(0x88890004) /* AUDCLNT_E_DEVICE_INVALIDATED */) {
      error.kind = StreamErrorKind::DeviceLost;
      error.message = "The input device is no longer available.";
    } else {
      error.kind = StreamErrorKind::Backend;
      error.message = fmt::format("The audio stream failed: {}", win::hresult_text(hr));
    }
    if (error_) error_(error);
  }

  // Takes every packet the system holds now and delivers it.
  HRESULT drain(State& s) {
    // The bound brings the thread back to serve() even if packets keep arriving as fast as they
    // are taken, so that a Stop still gets read. Packets left over are picked up on the next
    // round.
    for (int rounds = 0; rounds < 1024; ++rounds) {
      UINT32 next = 0;
      HRESULT hr = s.capture->GetNextPacketSize(&next);
      if (FAILED(hr)) return hr;
      if (next == 0) return S_OK;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      // This is a success code, so FAILED() would not catch it. No buffer was handed out, hence no
      // ReleaseBuffer.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
      if (FAILED(hr)) return hr;
      // With the silent flag the buffer's contents are to be ignored, so null is passed and zeros
      // are written. take() copies everything it needs, since the pointer is no longer valid after
      // ReleaseBuffer.
      take((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : data, frames, s);
      hr = s.capture->ReleaseBuffer(frames);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Converts `frames` frames of the capture format into the block, delivering per period or when
  // the block is full. `data` null is silence.
  void take(const uint8_t* data, uint32_t frames, const State& s) {
    const uint16_t channels = config_.channels;
    for (uint32_t f = 0; f < frames; ++f) {
      // Writing resumes where the previous packet ended; frames short of a period wait in the
      // block for the next one.
      const std::size_t base = static_cast<std::size_t>(filled_) * channels;
      const uint8_t* frame = data ? data + static_cast<std::size_t>(f) * s.frame_bytes : nullptr;
      const std::size_t sample_bytes = s.format.container_bits / 8;
      for (uint16_t c = 0; c < channels; ++c) {
        const uint8_t* p = frame ? frame + c * sample_bytes : nullptr;
        switch (format_) {
          case SampleFormat::F32: floats_[base + c] = p ? read_float(p, s.format) : 0.0f; break;
          case SampleFormat::I16: signed_[base + c] = p ? read_i16(p, s.format) : int16_t{0}; break;
          default:
            // Unsigned 16-bit has its middle at 32768: silence gives 32768, -32768 gives 0 and
            // 32767 gives 65535. The sum is done in 32 bits so it cannot overflow.
            unsigned_[base + c] = static_cast<uint16_t>(static_cast<int32_t>(p ? read_i16(p, s.format) : 0) + 32768);
            break;
        }
      }
      ++filled_;
      if (filled_ == block_frames_) deliver();
    }
    // Checked once per packet, so without a requested size the callback's frame count varies. With
    // a period of 480, a packet of 448 frames is held back, and a second one makes a delivery of
    // 896.
    if (filled_ >= period_frames_) deliver();
  }

  // The span points into the reused block, which the next frames overwrite, so a callback must
  // copy what it wants to keep. The alternative picked from data_ has to match format_, or
  // std::get throws.
  void deliver() {
    const std::size_t samples = static_cast<std::size_t>(filled_) * config_.channels;
    switch (format_) {
      case SampleFormat::F32:
        std::get<DataCallback<float>>(data_)(std::span<const float>(floats_.data(), samples), filled_);
        break;
      case SampleFormat::I16:
        std::get<DataCallback<int16_t>>(data_)(std::span<const int16_t>(signed_.data(), samples), filled_);
        break;
      default:
        std::get<DataCallback<uint16_t>>(data_)(std::span<const uint16_t>(unsigned_.data(), samples), filled_);
        break;
    }
    filled_ = 0;
  }

  const std::string endpoint_;
  const StreamConfig config_;
  // Declared before data_ so that it is initialized first: the constructor reads it from the
  // callback that data_ then moves from.
  const SampleFormat format_;
  AnyDataCallback data_;
  ErrorCallback error_;
  uint32_t period_frames_ = 0;
  uint32_t block_frames_ = 0;
  std::vector<float> floats_;
  std::vector<int16_t> signed_;
  std::vector<uint16_t> unsigned_;
  uint32_t filled_ = 0;  // frames in the block; stream thread only

  HANDLE wake_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::string> answer_;  // empty text: success
  Command command_ = Command::None;
  bool thread_alive_ = true;
  // Set by play() after a successful start and not cleared afterwards.
  bool playing_ = false;
};

// ---- devices ----

class WasapiDevice final : public Device {
 public:
  // Accepts an error in place of an id, so an endpoint whose id could not be read still appears in
  // the list and explains itself when used.
  WasapiDevice(std::expected<std::string, std::string> id) : id_(std::move(id)) {}

  std::expected<DeviceId, std::string> id() const override {
    if (!id_) return std::unexpected(id_.error());
    return DeviceId{"wasapi", *id_};
  }

  std::expected<std::string, std::string> name() const override {
    return with_endpoint<std::string>([](IMMDevice* d) { return friendly_name(d); });
  }

  std::expected<InputConfig, std::string> default_input_config() const override {
    return with_endpoint<InputConfig>([](IMMDevice* d) -> std::expected<InputConfig, std::string> {
      auto flow = data_flow(d);
      if (!flow) return std::unexpected(flow.error());
      if (*flow != eCapture) return std::unexpected(std::string("The device does not capture audio."));
      auto mix = mix_format(d);
      if (!mix) return std::unexpected(mix.error());
      auto format = sample_format_of(*mix);
      if (!format) return std::unexpected(std::string("the device's sample format is not supported"));
      return InputConfig{mix->channels, mix->rate, *format};
    });
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs() const override {
    return with_endpoint<std::vector<InputConfigRange>>(
        [](IMMDevice* d) -> std::expected<std::vector<InputConfigRange>, std::string> {
          auto flow = data_flow(d);
          if (!flow) return std::unexpected(flow.error());
          // A render endpoint gives an empty list rather than an error, unlike
          // default_input_config().
          if (*flow != eCapture) return std::vector<InputConfigRange>{};
          auto mix = mix_format(d);
          if (!mix) return std::unexpected(mix.error());
          auto own = sample_format_of(*mix);
          if (!own) return std::unexpected(std::string("the device's sample format is not supported"));
          // The shared-mode format first, then the other types a stream converts to, all at the
          // device's own channel count and rate (what shared mode captures without the system's
          // converter).
          std::vector<InputConfigRange> ranges{{mix->channels, mix->rate, mix->rate, *own}};
          // Skips the device's own type, which is already first. A 32-bit float device yields F32,
          // I16, U16; a 24-bit one yields I24, F32, I16, U16.
          for (auto f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16})
            if (f != *own) ranges.push_back({mix->channels, mix->rate, mix->rate, f});
          return ranges;
        });
  }

  std::expected<InputStreamPtr, std::string> build_input_stream(const StreamConfig& config, AnyDataCallback data,
                                                                ErrorCallback error) override {
    if (!id_) return std::unexpected(id_.error());
    return WasapiInputStream::build(*id_, config, std::move(data), std::move(error));
  }

 private:
  // Opens the endpoint afresh on the calling thread and runs `body` on it.
  template <class T, class Body>
  std::expected<T, std::string> with_endpoint(Body body) const {
    if (!id_) return std::unexpected(id_.error());
    // Comes before the enumerator and the device so that both are released before COM is closed.
    // For the same reason `body` must return plain values and not keep the pointer it is given.
    ComScope com;
    if (!com.usable()) return std::unexpected(failure("cannot start COM", com.result()));
    auto e = enumerator();
    if (!e) return std::unexpected(e.error());
    auto device = open_endpoint(e->get(), *id_);
    if (!device) return std::unexpected(device.error());
    return body(device->get());
  }

  std::expected<std::string, std::string> id_;
};

// Lists active endpoints only; disabled or unplugged ones are left out. An endpoint that cannot be
// read becomes a device carrying its error, so one bad entry does not fail the whole list.
std::expected<std::vector<DevicePtr>, std::string> list(EDataFlow flow) {
  ComScope com;
  if (!com.usable()) return std::unexpected(failure("cannot start COM", com.result()));
  auto e = enumerator();
  if (!e) return std::unexpected(e.error());
  Com<IMMDeviceCollection> collection;
  HRESULT hr = (*e)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put());
  if (FAILED(hr)) return std::unexpected(failure("cannot enumerate the audio endpoints", hr));
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return std::unexpected(failure("cannot enumerate the audio endpoints", hr));
  std::vector<DevicePtr> out;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> device;
    hr = collection->Item(i, device.put());
    if (FAILED(hr)) {
      out.push_back(std::make_shared<WasapiDevice>(std::unexpected(win::hresult_text(hr))));
      continue;
    }
    out.push_back(std::make_shared<WasapiDevice>(endpoint_id(device.get())));
  }
  return out;
}

}  // namespace

std::expected<std::vector<DevicePtr>, std::string> WasapiHost::input_devices() { return list(eCapture); }

// Includes render endpoints. They have an id and a name, but opening a stream on one fails.
std::expected<std::vector<DevicePtr>, std::string> WasapiHost::devices() { return list(eAll); }

// Null stands for every failure here, including a system with no capture endpoint at all. The id
// is resolved now, so the returned device stays on this endpoint if the system default changes
// later.
DevicePtr WasapiHost::default_input_device() {
  ComScope com;
  if (!com.usable()) return nullptr;
  auto e = enumerator();
  if (!e) return nullptr;
  Com<IMMDevice> device;
  if (FAILED((*e)->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()))) return nullptr;
  auto id = endpoint_id(device.get());
  if (!id) return nullptr;
  return std::make_shared<WasapiDevice>(std::move(*id));
}

}  // namespace sarvo::platform::audio_input::wasapi

namespace sarvo::platform::audio_input {

std::shared_ptr<Host> make_system_host() { return std::make_shared<wasapi::WasapiHost>(); }

std::string_view platform_name() { return "windows"; }

}  // namespace sarvo::platform::audio_input
