/*
 * Runs an interactive shell against a command server over a TCP or Unix socket. The shell's thread
 * dials, sends an info frame, starts the reading thread and waits for the banner; then it prompts,
 * sends each line as a command frame and prints the frames that answer it. The reading thread
 * sorts incoming replies into two bounded queues, one for commands and one for completions.
 * Closing wakes every waiter and shuts the socket down, but the descriptor itself is released only
 * after the reading thread has been joined.
 */
#include "tav/entry/cli/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "tav/entry/cli/frame.h"
#include "tav/entry/cli/info.h"
#include "tav/reflect/json_reader.h"
#include "tav/util/duration.h"
#include "tav/util/env.h"

namespace tav::entry::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used when the environment's value does not parse as a duration.
constexpr std::chrono::nanoseconds kDefaultTimeout = 30s;
// Frames the reading thread may hold for the shell before it waits.
constexpr size_t kQueueSize = 5;

// A bounded queue of frames from the reading thread to the shell. Closing it
// wakes every waiter; frames already queued can still be taken.
class FrameQueue {
 public:
  enum class Wait { kFrame, kClosed, kTimeout };

  // Queues frame, waiting for room; false when the queue is closed first.
  bool Push(Frame frame) {
    std::unique_lock lock(mu_);
    // With five frames queued the sixth waits here, so the reading thread takes nothing more from
    // the socket until Pop makes room or Close ends the wait.
    notFull_.wait(lock, [&] { return items_.size() < kQueueSize || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(frame));
    notEmpty_.notify_one();
    return true;
  }

  Wait Pop(Frame& frame, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    // Emptiness is tested first, so a queued frame is handed out even after Close or past the
    // deadline.
    if (items_.empty()) return closed_ ? Wait::kClosed : Wait::kTimeout;
    frame = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return Wait::kFrame;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<Frame> items_;
  bool closed_ = false;
};

std::chrono::nanoseconds timeoutFromEnvironment() {
  std::optional<std::chrono::nanoseconds> d = util::ParseDuration(util::env::Get("QEN_TIMEOUT", "30s"));
  return d ? *d : kDefaultTimeout;
}

// strerror in the lower-case style of our other error texts.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers a capital only when no second capital follows: "Connection refused" becomes "connection
  // refused", while a text that starts with an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Connects fd, giving up when ctx is cancelled. The socket is left blocking.
Status connectUnder(const CancellationPtr& ctx, int fd, const sockaddr* addr, socklen_t len) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
  // final. On failure the flags are not restored, and the callers close the socket.
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return Fail(errnoText(errno));
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return Fail(errnoText(errno));
    // The eventfd turns cancellation into something poll can wait for beside the socket. If ctx is
    // already cancelled, the write happens here and poll returns at once.
    Subscription sub = ctx->OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    sub.Reset();
    ::close(wake);
    // Cancellation wins even when the connection completed in the same moment.
    if (fds[1].revents != 0) return Fail("operation was canceled");
    int err = 0;
    socklen_t errlen = sizeof err;
    // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
    if (err != 0) return Fail(errnoText(err));
  }
  fcntl(fd, F_SETFL, flags);
  return {};
}

// host:port of a resolved address, the host in brackets for IPv6.
std::string endpointText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
  return addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Splits the address, looks the host up and tries the results in order until one connects. The
// caller owns the returned descriptor; when all attempts fail, the error is that of the last one.
Result<int> dialTcp(const CancellationPtr& ctx, const std::string& kind, const std::string& address) {
  std::string host, port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string::npos) return Fail("dial " + kind + ": address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail("dial " + kind + ": address " + address + ": missing port in address");
    }
    // For "[::1]:80" close is 4, so the host is "::1" and the port is "80".
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Fail("dial " + kind + ": address " + address + ": missing port in address");
    host = address.substr(0, colon);
    // The split is at the last colon, so "::1:80" leaves the host "::1", which is refused: an IPv6
    // address must come in brackets.
    if (host.find(':') != std::string::npos) {
      return Fail("dial " + kind + ": address " + address + ": too many colons in address");
    }
    port = address.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_family = kind == "tcp4" ? AF_INET : kind == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No host resolves to the loopback addresses: this machine.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno.
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail("dial " + kind + ": lookup " + (host.empty() ? port : host) + ": " + why);
  }
  Result<int> result = Fail("dial " + kind + " " + address + ": no suitable address found");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      result = Fail("dial " + kind + " " + endpointText(ai->ai_addr, ai->ai_addrlen) + ": socket: " + errnoText(errno));
      continue;
    }
    Status st = connectUnder(ctx, fd, ai->ai_addr, ai->ai_addrlen);
    if (st) {
      const int one = 1;
      // Turns off the delay that gathers small writes, so a short frame leaves without waiting for
      // more data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = fd;
      break;
    }
    ::close(fd);
    result = Fail("dial " + kind + " " + endpointText(ai->ai_addr, ai->ai_addrlen) + ": connect: " + st.error().text());
    // Stops here so that the cancellation is the error reported, not that of a later address.
    if (ctx->Cancelled()) break;
  }
  freeaddrinfo(found);
  return result;
}

// A path, or a name in the abstract namespace when it begins with "@".
Result<int> dialUnix(const CancellationPtr& ctx, const std::string& path) {
  const std::string prefix = "dial unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, which leaves room for the terminating zero of a file
  // path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(prefix + "connect: " + errnoText(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // A file path counts its terminating zero: "/tmp/s" adds 6 + 1 bytes to the offset. An abstract
  // name is delimited by length alone, so "@s" adds just 2; one more zero would be part of the
  // name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + errnoText(errno));
  if (Status st = connectUnder(ctx, fd, reinterpret_cast<const sockaddr*>(&addr), len); !st) {
    ::close(fd);
    return Fail(prefix + "connect: " + st.error().text());
  }
  return fd;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "14 Dec 26 09:05 UTC": the time in its own offset, named by the local
// zone's abbreviation when that zone has the same offset then.
std::string loginTime(const ZonedTime& t) {
  // Shifts the instant by its offset and then reads the result as if it were UTC: 08:05 with an
  // offset of 3600 seconds gives 09:05.
  const auto local = t.time + std::chrono::seconds(t.offset);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(local - day));

  const std::time_t tt = std::chrono::system_clock::to_time_t(t.time);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char zone[16];
  // The local zone is compared at that very instant, so daylight saving time is taken into
  // account.
  if (tm.tm_gmtoff == t.offset && tm.tm_zone != nullptr) {
    std::snprintf(zone, sizeof zone, "%s", tm.tm_zone);
  } else if (t.offset == 0) {
    std::snprintf(zone, sizeof zone, "UTC");
  } else {
    // An offset of -12600 seconds is 210 minutes and prints as "-0330"; the sign is written
    // separately because of abs.
    const int minutes = std::abs(t.offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02d%02d", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u %s %02d %02d:%02d %s", static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], (static_cast<int>(ymd.year()) % 100 + 100) % 100,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()), zone);
  return buf;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain:
  // "a b".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Folds only s, so lower must already be in lower case. Strings of different length are never
// equal.
bool equalsLower(std::string_view s, std::string_view lower) {
  return std::ranges::equal(s, lower, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

// What the shell's thread, the reading thread and callers of Close share. The atomics are read
// without mu, and each queue has a lock of its own.
struct Client::State {
  std::mutex mu;  // guards the fields up to `changed`
  uint16_t sequence = 0;
  std::string name;
  int fd = -1;
  bool ready = false;   // the banner has been handled
  bool closed = false;  // Close has run: every waiter gives up
  std::condition_variable changed;

  std::atomic<bool> closing{false};  // Close has begun: it runs once
  std::atomic<bool> started{false};  // Shell has been called
  // The default id means that no shell is running. Close uses this to decide whether it may touch
  // the editor itself.
  std::atomic<std::thread::id> shellThread{};  // set while Shell runs
  // Several paths close the editor; the first to set this does it.
  std::atomic<bool> editorClosed{false};
  FrameQueue commands;
  FrameQueue completions;
  std::thread reader;
};

Client::Client(CancellationPtr ctx, std::string address, std::unique_ptr<LineEditor> editor, FILE* out)
    : ctx_(ctx ? std::move(ctx) : Cancellation::Background()),
      address_(std::move(address)),
      lineEditor_(std::move(editor)),
      out_(out),
      timeout_(timeoutFromEnvironment()),
      state_(std::make_unique<State>()) {
  // Stands in the prompt until a banner brings the server's name.
  state_->name = program_invocation_short_name;
}

// The order matters: Close wakes a reading thread blocked on the socket or a full queue, so the
// join can return, and the descriptor is closed last. It must not run on the reading thread, which
// would then join itself.
Client::~Client() {
  (void)Close();
  if (state_->reader.joinable()) state_->reader.join();
  (void)closeEditor();
  // Close only shut the socket down: the descriptor could be in use then.
  if (state_->fd >= 0) ::close(state_->fd);
}

void Client::SetName(std::string name) {
  std::lock_guard lock(state_->mu);
  state_->name = std::move(name);
}

std::string Client::name() {
  std::lock_guard lock(state_->mu);
  return state_->name;
}

Status Client::Shell() {
  State& st = *state_;
  if (st.started.exchange(true)) return Fail("the shell has already run");  // a client is used once
  if (st.closing.load()) return {};  // closed before it started
  st.shellThread = std::this_thread::get_id();
  // Runs on every return below. It closes the editor that a Close from another thread has left
  // alone, and only then clears the id that made it do so.
  struct Leave {
    Client& client;
    ~Leave() {
      (void)client.closeEditor();
      client.state_->shellThread = std::thread::id();
    }
  } leave{*this};

  // Ctrl-C aborting the prompt is the terminal editor's own behaviour.
  if (Status dialed = dial(); !dialed) {
    (void)Close();
    return dialed;
  }
  if (Result<uint16_t> sent = send(FrameInfo, ""); !sent) {
    (void)Close();
    return std::unexpected(sent.error());
  }
  // Started once dial has set fd, which does not change afterwards, so the reading thread can use
  // it without mu.
  st.reader = std::thread([this] { ioLoop(); });
  // Closed or cancelled before the banner came: an ordinary end, not an error.
  if (!waitReady()) {
    (void)Close();
    return {};
  }
  lineEditor_->SetCompleter([this](std::string_view line) { return completer(line); });
  return promptLoop();
}

// Reads, sends and answers lines until one of them ends the shell.
Status Client::promptLoop() {
  State& st = *state_;
  for (;;) {
    Result<std::string> typed = lineEditor_->Prompt(name() + "> ");
    if (!typed) {
      (void)Close();
      return std::unexpected(typed.error());
    }
    // A Close from elsewhere, such as the one that ends ioLoop, is noticed once Prompt returns;
    // the line just typed is dropped.
    if (st.closing.load()) {
      print("Bye Bye\n");
      (void)Close();
      return {};
    }
    const std::string_view line = trimSpace(*typed);
    if (line.empty()) continue;
    if (equalsLower(line, "exit") || equalsLower(line, "quit")) {
      print("Bye Bye\n");
      (void)Close();
      return {};
    }
    if (equalsLower(line, "clear") || equalsLower(line, "cls")) {
      print("\x1b[2J");
      continue;
    }
    Result<uint16_t> seq = send(FrameCommand, std::string(line));
    if (!seq) {
      (void)Close();
      return std::unexpected(seq.error());
    }
    // Only lines that were sent enter the history, so "exit" and "cls" do not.
    lineEditor_->AppendHistory(line);
    // A timeout here prints a message and the loop goes on to the next prompt.
    waitResponse(*seq, timeout_);
  }
}

Status Client::Close() {
  State& st = *state_;
  // Later calls return success at once, even while the first is still at work.
  if (st.closing.exchange(true)) return {};
  int fd;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    fd = st.fd;
  }
  st.changed.notify_all();
  st.commands.Close();
  st.completions.Close();
  Status conn;
  // Shutting down ends a blocked read in the other thread but keeps the descriptor number
  // reserved. ENOTCONN means the connection is already gone, which is no failure.
  if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) conn = Fail(errnoText(errno));
  const std::thread::id shell = st.shellThread.load();
  // Another thread is inside Shell and may be using the editor, so closing it is left to that
  // thread.
  if (shell != std::thread::id() && shell != std::this_thread::get_id()) return conn;
  if (!lineEditor_) return conn;
  return closeEditor();
}

Status Client::closeEditor() {
  if (!lineEditor_ || state_->editorClosed.exchange(true)) return {};
  return lineEditor_->Close();
}

uint16_t Client::getSequence() {
  std::lock_guard lock(state_->mu);
  // Numbers run from 1 to 65535 and then start again at 1, so 0 is never sent.
  if (state_->sequence >= 65535) state_->sequence = 0;
  return ++state_->sequence;
}

Status Client::dial() {
  std::string kind = "tcp";
  std::string where = address_;
  if (size_t p = address_.find("://"); p != std::string::npos) {
    kind = address_.substr(0, p);
    where = address_.substr(p + 3);
  }
  Result<int> fd = kind == "unix"                                     ? dialUnix(ctx_, where)
                   : kind == "tcp" || kind == "tcp4" || kind == "tcp6" ? dialTcp(ctx_, kind, where)
                                                                       : Fail("dial " + kind + ": unknown network " + kind);
  if (!fd) return std::unexpected(fd.error());
  // Storing fd and testing closed under one lock leaves no gap: either Close sees the descriptor,
  // or this code sees that Close has run.
  std::lock_guard lock(state_->mu);
  state_->fd = *fd;
  // A Close that came while dialling found no connection to shut down.
  if (state_->closed) ::shutdown(*fd, SHUT_RDWR);
  return {};
}

// Only the shell's thread sends, so frames never interleave on the wire.
Result<uint16_t> Client::send(uint8_t type, std::string data) {
  const uint16_t seq = getSequence();
  // Each request is a single frame, hence FlagLast. The timeout travels with it in nanoseconds.
  const Frame frame = newFrame(type, FlagLast, seq, timeout_.count(), std::move(data));
  if (Status st = writeFrame(state_->fd, frame); !st) return std::unexpected(st.error());
  return seq;
}

bool Client::waitReady() {
  State& st = *state_;
  Subscription sub = ctx_->OnCancel([&st] {
    // Taking mu keeps the notification from falling between the waiter's test and its sleep, where
    // it would be lost.
    std::lock_guard lock(st.mu);
    st.changed.notify_all();
  });
  // Locked after OnCancel, which on a cancelled context runs the callback on this thread and would
  // block on mu.
  std::unique_lock lock(st.mu);
  st.changed.wait(lock, [&] { return st.ready || st.closed || ctx_->Cancelled(); });
  return st.ready;
}

// Runs on the reading thread until a read fails or a queue is closed, then closes the client.
// Frames of other types are dropped.
void Client::ioLoop() {
  State& st = *state_;
  for (;;) {
    Result<Frame> frame = readFrame(st.fd);
    if (!frame) break;
    if (frame->Type == FrameCompletion) {
      if (!st.completions.Push(std::move(*frame))) break;
    } else if (frame->Type == FrameCommand) {
      if (!st.commands.Push(std::move(*frame))) break;
    } else if (frame->Type == FrameInfo) {
      // Must come before the lock, since it calls SetName, which takes mu. It also comes before
      // ready is set, so the banner is printed ahead of the first prompt.
      renderBanner(frame->Data);
      std::lock_guard lock(st.mu);
      if (st.closed) break;
      st.ready = true;
      st.changed.notify_all();
    }
  }
  (void)Close();
}

void Client::renderBanner(std::string_view json) {
  Info info;
  // An unreadable banner prints nothing and keeps the old name, yet ioLoop still marks the client
  // ready.
  if (!reflect::ReadJson(json, info)) return;
  SetName(info.Name);
  print("Welcome to the " + info.Name + "(" + info.Version + ") monitor\n");
  print("Your connection id is " + std::to_string(info.ID) + "\n");
  print("Last login: " + loginTime(info.ServerTime) + " from " + info.RemoteAddr + "\n");
  print("Type 'help' for help. Type 'exit' for quit. Type 'cls' to clear input statement.\n");
}

// One deadline for the whole reply, however many frames it takes.
void Client::waitResponse(uint16_t seq, std::chrono::nanoseconds timeout) {
  // Far enough for any wait, near enough not to overflow the clock.
  const auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, 24h * 365 * 100);
  for (;;) {
    Frame frame;
    switch (state_->commands.Pop(frame, deadline)) {
      // The reply may still arrive. If command 7 times out and command 8 follows, the frames
      // numbered 7 are skipped by the wait for 8.
      case FrameQueue::Wait::kTimeout:
        print("timeout waiting for response\n");
        return;
      case FrameQueue::Wait::kClosed:
        return;
      case FrameQueue::Wait::kFrame:
        if (frame.Seq != seq) continue;  // the late reply of an earlier command
        // An error text replaces the frame's data, but only the flag decides whether more frames
        // follow.
        print(frame.Error.empty() ? frame.Data : frame.Error);
        if (frame.Flag == FlagLast) {
          print("\n");
          return;
        }
    }
  }
}

// Called by the editor inside a prompt, on the shell's thread.
std::vector<std::string> Client::completer(std::string_view line) {
  if (!send(FrameCompletion, std::string(line))) return {};
  Frame frame;
  // A timeout, like a closed queue or unreadable JSON, simply offers no candidates, and the prompt
  // carries on.
  if (state_->completions.Pop(frame, Clock::now() + kCompletionWait) != FrameQueue::Wait::kFrame) return {};
  std::vector<std::string> candidates;
  if (!reflect::ReadJson(frame.Data, candidates)) return {};
  return candidates;
}

void Client::print(std::string_view text) {
  // Written by length, as a view need not end in a zero; flushed because a partial reply may have
  // no newline.
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

std::unique_ptr<Client> NewClient(CancellationPtr ctx, std::string address) {
  return std::make_unique<Client>(std::move(ctx), std::move(address), NewTerminalEditor(stdin, stdout), stdout);
}

}  // namespace tav::entry::cli
