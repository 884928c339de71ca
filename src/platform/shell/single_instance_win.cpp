/*
 * Makes the first launch in a session the primary and lets later ones pass it their command line
 * and working directory. A named mutex decides the role: whoever creates it is primary and starts
 * a listener thread on a named pipe, and whoever finds it existing becomes a pipe client. The
 * client writes one JSON message and waits for the answer "ok"; the listener decodes the message,
 * answers, then runs the callback on its own thread. One stop event ends the listener's overlapped
 * waits, and the guard's destructor sets it before joining the thread and closing the handles.
 */
#include "platform/shell/single_instance_win.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "support/json.h"
#include "support/log.h"
#include "support/win_text_win.h"

namespace sarvo::platform::shell {
namespace {

// A launch message is small; anything larger is not one of ours.
constexpr DWORD kMaxMessageBytes = 64 * 1024;
// How long a later launch waits for the primary's pipe (the primary may be starting).
constexpr auto kConnectWindow = std::chrono::seconds(5);
// How long the primary waits for a connected client to send its launch.
constexpr DWORD kReadTimeoutMs = 2000;

// The calling user's SID as text: the pipe's name is per user, the mutex per session.
std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "unknown-user";
  std::string text = "unknown-user";
  DWORD size = 0;
  // This call has no buffer and only reports the size needed; the second fills the buffer. The SID
  // lies inside that buffer, so it must outlive the conversion to text.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = win::to_utf8(sid);
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

std::wstring mutex_name(const std::string& identifier) { return win::to_wide("Local\\" + identifier + ".single-instance"); }

std::wstring pipe_name(const std::string& identifier) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return win::to_wide("\\\\.\\pipe\\" + identifier + ".single-instance." + user_sid() + "." + std::to_string(session));
}

std::string encode(const Launch& launch) {
  Json j = Json::object();
  j["args"] = launch.args;
  j["cwd"] = launch.working_directory;
  return j.dump();
}

// Refuses the whole launch if one argument is not a string: {"args":["a",1],"cwd":"C:\\"} gives
// nullopt, not a launch with one argument. Parsing runs with exceptions off, so malformed text
// comes back as a discarded value.
std::optional<Launch> decode(std::string_view bytes) {
  auto j = Json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.working_directory = cwd->get<std::string>();
  return launch;
}

// Waits for an overlapped operation, or for `stop`. True when the operation completed.
bool wait_io(HANDLE pipe, OVERLAPPED& io, HANDLE stop, DWORD timeout, DWORD* transferred) {
  // With both events set, the wait reports the lowest index, so `stop` comes first and wins over a
  // completed operation.
  HANDLE events[2] = {stop, io.hEvent};
  DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout);
  if (woke != WAIT_OBJECT_0 + 1) {
    CancelIoEx(pipe, &io);
    // Cancelling only asks for the end. The blocking call waits until the system has let go of
    // `io` and the caller's buffer, which live on the caller's stack or are freed when it returns.
    GetOverlappedResult(pipe, &io, transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &io, transferred, FALSE) != 0;
}

}  // namespace

Launch current_launch() {
  Launch launch;
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) launch.args.push_back(win::to_utf8(argv[i]));
    LocalFree(argv);
  }
  // The first call counts the terminating null, the second does not: for C:\Tmp, `size` is 7 and
  // `n` is 6, so the resize drops the null.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(size, L'\0');
  DWORD n = GetCurrentDirectoryW(size, cwd.data());
  cwd.resize(n);
  launch.working_directory = win::to_utf8(cwd);
  return launch;
}

struct SingleInstanceGuard::Listener {
  std::wstring name;
  SecondLaunchCallback on_second;
  HANDLE stop = nullptr;
  HANDLE first_pipe = INVALID_HANDLE_VALUE;
  std::thread thread;

  HANDLE make_pipe(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // Message mode keeps one write as one read, so the JSON needs no length prefix.
    return CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 512, kMaxMessageBytes, 0, nullptr);
  }

  void run() {
    HANDLE io_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The thread takes over the handle and closes it itself; the destructor closes it only if it
    // is still in `first_pipe`.
    HANDLE pipe = std::exchange(first_pipe, INVALID_HANDLE_VALUE);
    while (io_event && pipe != INVALID_HANDLE_VALUE) {
      OVERLAPPED io{};
      io.hEvent = io_event;
      ResetEvent(io_event);
      DWORD transferred = 0;
      bool connected = ConnectNamedPipe(pipe, &io) != 0;
      DWORD err = connected ? ERROR_SUCCESS : GetLastError();
      // A client may connect between the pipe's creation and this call. That is reported as
      // ERROR_PIPE_CONNECTED and counts as a connection.
      if (!connected && err == ERROR_IO_PENDING) connected = wait_io(pipe, io, stop, INFINITE, &transferred);
      else if (!connected && err == ERROR_PIPE_CONNECTED) connected = true;
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      if (connected) serve(pipe, io_event);
      // Frees the same pipe instance for the next client; launches are therefore served one at a
      // time, and others find the pipe busy meanwhile.
      DisconnectNamedPipe(pipe);
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (io_event) CloseHandle(io_event);
  }

  void serve(HANDLE pipe, HANDLE io_event) {
    std::string message(kMaxMessageBytes, '\0');
    OVERLAPPED io{};
    io.hEvent = io_event;
    ResetEvent(io_event);
    DWORD got = 0;
    bool read = ReadFile(pipe, message.data(), kMaxMessageBytes, &got, &io) != 0;
    if (!read && GetLastError() == ERROR_IO_PENDING) read = wait_io(pipe, io, stop, kReadTimeoutMs, &got);
    if (!read) return;  // too long, broken off, or too slow: not a launch of ours
    message.resize(got);
    auto launch = decode(message);
    if (!launch) return;
    // The answer tells the later launch that it was received; then the callback runs.
    OVERLAPPED wio{};
    wio.hEvent = io_event;
    ResetEvent(io_event);
    DWORD written = 0;
    if (!WriteFile(pipe, "ok", 2, &written, &wio) && GetLastError() == ERROR_IO_PENDING)
      wait_io(pipe, wio, stop, kReadTimeoutMs, &written);
    // Waits until the client has read the answer, since disconnecting discards unread bytes.
    FlushFileBuffers(pipe);
    // An exception leaving the thread's function would terminate the program.
    try {
      if (on_second) on_second(*launch);
    } catch (...) {
      log::error("sarvo_desktop_lib", "second launch handler failed");
    }
  }
};

std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> SingleInstanceGuard::claim(
    const std::string& identifier, const Launch& launch, SecondLaunchCallback on_second) {
  auto guard = std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard());
  std::wstring mname = mutex_name(identifier);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mname.c_str());
  // Must be read before any other system call can overwrite it: the handle is valid in both cases,
  // and only this code tells a new mutex from an existing one.
  DWORD err = GetLastError();
  if (!mutex) return std::unexpected("cannot create the single-instance mutex: " + win::error_text(err));
  std::wstring pname = pipe_name(identifier);

  if (err != ERROR_ALREADY_EXISTS) {
    // The mutex is never locked; its existence is the claim, so the guard holds the handle for its
    // whole life.
    guard->mutex_ = mutex;
    guard->role_ = Role::Primary;
    auto listener = std::make_unique<Listener>();
    listener->name = pname;
    listener->on_second = std::move(on_second);
    listener->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The first instance of the pipe: nobody else can have created it under our name first.
    listener->first_pipe = listener->make_pipe(true);
    if (listener->first_pipe == INVALID_HANDLE_VALUE) {
      DWORD pipe_err = GetLastError();
      // The listener is not yet in the guard, so the event is closed by hand; the mutex is closed
      // by the guard's destructor on return.
      if (listener->stop) CloseHandle(listener->stop);
      return std::unexpected("cannot create the single-instance pipe: " + win::error_text(pipe_err));
    }
    auto* raw = listener.get();
    listener->thread = std::thread([raw] { raw->run(); });
    guard->listener_ = std::move(listener);
    return guard;
  }

  // A later launch: hand it over.
  CloseHandle(mutex);
  // The handle was closed first so that a later launch does not keep the name alive after the
  // primary has ended.
  guard->role_ = Role::Secondary;
  const std::string message = encode(launch);
  auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
  // The primary creates its mutex before its pipe, so the pipe may be missing for a moment. A
  // missing pipe is retried after 20 ms, a busy one after up to 200 ms. The deadline limits only
  // the opening; once connected, there is a single attempt.
  while (std::chrono::steady_clock::now() < deadline) {
    HANDLE pipe = CreateFileW(pname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      DWORD open_err = GetLastError();
      if (open_err == ERROR_PIPE_BUSY) WaitNamedPipeW(pname.c_str(), 200);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A client's handle starts in byte-read mode, whatever the pipe's type.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    char answer[8] = {};
    DWORD got = 0;
    bool sent = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
                written == message.size();
    bool acknowledged = sent && ReadFile(pipe, answer, sizeof answer, &got, nullptr) && got == 2 &&
                        answer[0] == 'o' && answer[1] == 'k';
    CloseHandle(pipe);
    // True only after the exact two-byte answer; a refused or broken-off message leaves it false,
    // though the role stays Secondary.
    guard->handed_over_ = acknowledged;
    break;
  }
  return guard;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (listener_) {
    // The event is manual-reset, so it stays set for every later wait of the listener. The join
    // also waits for a running callback, so the guard must not be destroyed from inside it: a
    // thread cannot join itself.
    SetEvent(listener_->stop);
    if (listener_->thread.joinable()) listener_->thread.join();
    if (listener_->first_pipe != INVALID_HANDLE_VALUE) CloseHandle(listener_->first_pipe);
    CloseHandle(listener_->stop);
  }
  // Released last: by the time another launch can become primary, this one's pipe is gone and the
  // name is free for a first instance.
  if (mutex_) CloseHandle(static_cast<HANDLE>(mutex_));
}

}  // namespace sarvo::platform::shell
