/*
 * Obtains credentials by running a configured shell command and reading JSON from its standard
 * output. The single coroutine spawns the command with a pipe, collects the output, reaps the
 * child and only then judges exit status, size and content. One child context, made from the
 * caller's context and the time-out, bounds both the reading and the waiting. A command that
 * outlasts it, or prints too much and is still running, is killed with its process group.
 */
#include "storage/creds/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/creds/fetch.hpp"

extern char** environ;

namespace bucketdesk::storage {

namespace net = boost::asio;
namespace json = boost::json;
using R = Result<Credentials>;

namespace {

// Exactly 65536 bytes still pass. The test follows each read of at most 4096 bytes, so the buffer
// never grows beyond 69632.
constexpr size_t kProcessOutputLimit = 64 * 1024;

}  // namespace

awaitable<R> ProcessProvider::retrieve(const Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    co_return R{{}, Error::make(fmt::format("credential_process: pipe: {}", std::strerror(errno)))};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they were added: the pipe must become descriptor 1 before the
  // next action closes everything from 3 upwards, the original pipe end included.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no socket of ours leaks into the child
  std::vector<char*> argv;
  std::string sh = "/bin/sh", dashC = "-c";
  argv.push_back(sh.data());
  argv.push_back(dashC.data());
  argv.push_back(command_.data());
  // The argument array must end with a null pointer. The other entries point into strings that
  // outlive the spawn call.
  argv.push_back(nullptr);
  // A process group of its own, so that a time-out ends whatever the command started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns the error number instead of setting errno, hence rc in the message.
    co_return R{{}, Error::make(fmt::format("credential_process: start /bin/sh: {}", std::strerror(rc)))};
  }

  auto ex = co_await net::this_coro::executor;
  Context tctx = Context::child(ctx, ex, timeout_);
  net::posix::stream_descriptor out(ex, fds[0]);
  std::string output;
  bool tooLong = false;
  {
    // Cancels a pending read when the time runs out or the caller gives up; otherwise a silent
    // command would hold the coroutine in async_read_some. The registration lives only in this
    // block and so ends before the descriptor is closed.
    auto reg = tctx.onDone([&out] {
      boost::system::error_code ec;
      out.cancel(ec);
    });
    std::vector<char> buf(4096);
    // End of file can arrive because the parent has already closed its own copy of the write end;
    // it shows up as an error code and ends the loop.
    while (!tctx.done()) {
      auto [ec, n] = co_await out.async_read_some(net::buffer(buf.data(), buf.size()), net::as_tuple(net::use_awaitable));
      output.append(buf.data(), n);
      if (output.size() > kProcessOutputLimit) {
        tooLong = true;
        break;
      }
      if (ec) break;
    }
  }
  out.close();
  // Wait for the exit, bounded by the same time-out; then it is killed.
  int status = 0;
  bool exited = false;
  while (!exited) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    // A failure other than EINTR also ends the polling, since there is no child left to wait for.
    // The exit is tested before the deadline, so a command that has already finished is not
    // reported as timed out.
    if (w == pid || (w < 0 && errno != EINTR)) {
      exited = true;
      break;
    }
    if (tctx.done() || tooLong) break;
    (void)co_await tctx.sleep(std::chrono::milliseconds(5));
  }
  // The child leads its own group, so the negated pid addresses the group. The blocking waitpid
  // then reaps the child, which would otherwise remain as a zombie.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The caller's own cancellation takes precedence over the messages about size and time.
    if (ctx.done()) co_return R{{}, ctx.err()};
    if (tooLong) co_return R{{}, Error::make(fmt::format("credential_process: output longer than {} bytes", kProcessOutputLimit))};
    co_return R{{}, Error::make(fmt::format("credential_process: no result within {} ms; the command was killed",
                                            timeout_.count()))};
  }
  if (tooLong) co_return R{{}, Error::make(fmt::format("credential_process: output longer than {} bytes", kProcessOutputLimit))};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    co_return R{{}, Error::make(WIFEXITED(status)
                                    ? fmt::format("credential_process: command exited with status {}", WEXITSTATUS(status))
                                    : fmt::format("credential_process: command ended by signal {}", WTERMSIG(status)))};
  boost::system::error_code ec;
  json::value v = json::parse(output, ec);
  if (ec || !v.is_object()) co_return R{{}, Error::make("credential_process: output is not a JSON object")};
  auto ver = v.as_object().find("Version");
  // The number must be a JSON integer: 1 passes, while "1" and 1.0 are refused.
  if (ver == v.as_object().end() || !ver->value().is_int64() || ver->value().as_int64() != 1)
    co_return R{{}, Error::make("credential_process: output must have Version 1")};
  auto c = credentialsFromJSON(output, "credential_process");
  if (c.ok()) c.value.source = "ProcessProvider";
  co_return c;
}

}  // namespace bucketdesk::storage
