// The listener: binds the address ("host:port", "[v6]:port", ":port"), accepts
// on the first thread and hands each socket to the threads in turn, each with an
// io_context of its own; and serve, which runs them all.
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <charconv>
#include <chrono>
#include <thread>

#include "http/server_internal.hpp"
#include "text/ascii.hpp"
#include "text/log.hpp"

namespace bucketdesk::http {

namespace internal {

std::string causeText(const error_code& ec) {
  std::string m = ec.message();
  // An acronym at the start ("EOF") keeps its capital.
  const bool acronym = m.size() >= 2 && m[1] >= 'A' && m[1] <= 'Z';
  if (!m.empty() && !acronym) m[0] = text::toLowerASCII(m[0]);
  return m;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace internal

using namespace internal;

namespace {

// State that serve keeps on its stack while the contexts run; the accept loop, the drain and the
// stop callback all hold references to it. The contexts come first so that they are destroyed
// last, after the acceptor and the signal set that are bound to the first of them.
struct Listener {
  std::vector<std::unique_ptr<net::io_context>> ctxs;
  std::optional<tcp::acceptor> acceptor;
  std::string addrText;  // the bound address for accept errors: "[::]:8080"
  // Set before the acceptor is closed, so that acceptLoop can tell a requested stop from a
  // failure. Atomic because the stop callback may run on any thread.
  std::atomic<bool> stopping{false};
  bool draining = false;  // on the first thread only
  std::optional<net::signal_set> term;
  // Written by acceptLoop as it ends, read by serve once the threads have been joined.
  Error result;
};

std::string retryText(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

// Errors that concern a single connection or a shortage that may pass: acceptLoop waits and
// retries on these, while others end the server.
bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again || ec == net::error::interrupted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

net::awaitable<void> acceptLoop(Listener& l, std::shared_ptr<const Shared> sh) {
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  net::steady_timer backoff(l.acceptor->get_executor());
  for (;;) {
    auto [ec, sock] = co_await l.acceptor->async_accept(kTuple);
    if (ec) {
      // Checked before the error is classified, because closing the acceptor is what makes the
      // accept fail. A close during the backoff wait also ends here, at the next accept.
      if (l.stopping) {
        l.result = Error::make("http: Server closed");
        co_return;
      }
      if (temporaryAcceptError(ec)) {
        // The wait doubles with each failure in a row: 5, 10, 20 and so on to 640 ms, then stays
        // at 1000. A successful accept resets it.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        logLine(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", l.addrText,
                            causeText(ec), retryText(delay)));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      l.result = Error::make(fmt::format("accept tcp {}: accept4: {}", l.addrText, causeText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    // The socket is registered again on its own thread's context.
    const size_t index = next;
    auto& ctx = *l.ctxs[index];
    next = (next + 1) % l.ctxs.size();
    if (index == 0) {
      Conn::start(std::move(sock), sh, sh->threads[0]);
    } else {
      error_code rec;
      auto proto = sock.local_endpoint(rec).protocol();
      // A socket is tied to the context it was accepted on, so only the descriptor moves to the
      // other thread. The protocol is read first, as the socket has no endpoint left to ask after
      // the release.
      int fd = sock.release(rec);
      if (rec) continue;
      net::post(ctx, [&ctx, fd, proto, sh, index] {
        error_code aec;
        tcp::socket s(ctx);
        s.assign(proto, fd, aec);
        // The descriptor belongs to no socket object when assign fails, so it is closed by hand.
        if (aec) {
          ::close(fd);
          return;
        }
        Conn::start(std::move(s), sh, sh->threads[index]);
      });
    }
  }
}

// Splits "host:port", "[v6]:port" and ":port" the usual way.
std::optional<std::string> splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Returns the error text, or nullopt on success. For "[::1]:8080" the bracket is at 4, so the
  // host is "::1" and the port starts at 6.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return "missing port in address";
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (port.find(':') != std::string::npos) return "too many colons in address";
    return std::nullopt;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  host = addr.substr(0, colon);
  // Splitting at the last colon leaves "::1" as the host of "::1:80"; a bare IPv6 address is
  // refused because its port would be ambiguous.
  if (host.find(':') != std::string::npos) return "too many colons in address";
  port = addr.substr(colon + 1);
  return std::nullopt;
}

Error listen(Listener& l, const std::string& addr, net::io_context& ctx) {
  auto fail = [&](std::string_view cause) { return Error::make(fmt::format("listen tcp {}: {}", addr, cause)); };
  std::string host, portText;
  if (auto e = splitHostPort(addr, host, portText)) return fail(fmt::format("address {}: {}", addr, *e));
  unsigned long port = 0;
  // Port 0 lets the system pick a free one; serve reads the real number back for onListening.
  if (portText.empty()) port = 0;
  else {
    auto [p, e] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Text that is not wholly a number is looked up as a service name. "80x" also goes there,
    // since parsing stops at the x, while 70000 parses and fails the range check below.
    if (e != std::errc() || p != portText.data() + portText.size()) {
      error_code rec;
      tcp::resolver r(ctx);
      auto res = r.resolve(tcp::v4(), "", portText, tcp::resolver::passive, rec);
      if (rec || res.empty()) return fail(fmt::format("lookup tcp/{}: unknown port", portText));
      port = res.begin()->endpoint().port();
    } else if (port > 65535) {
      return fail(fmt::format("address {}: invalid port", portText));
    }
  }

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);  // dual stack
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto a = net::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(a, port);
  } else {
    tcp::resolver r(ctx);
    auto res = r.resolve(host, "", ec);
    if (ec || res.empty()) return fail(fmt::format("lookup {}: no such host", host));
    // One address is bound, the first IPv4 one if the name has any; otherwise the first result.
    for (auto& e : res)
      if (e.endpoint().address().is_v4()) {
        candidates.emplace_back(e.endpoint().address(), port);
        break;
      }
    if (candidates.empty()) candidates.emplace_back(res.begin()->endpoint().address(), port);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    const bool last = i + 1 == candidates.size();
    tcp::acceptor acc(ctx);
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here: all IPv4 addresses instead
      return fail(fmt::format("socket: {}", causeText(ec)));
    }
    // Must be set before bind. It lets the one IPv6 socket take IPv4 clients too, whatever the
    // system's default is.
    if (ep.address().is_v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      if (!last && ec == net::error::address_family_not_supported) continue;
      return fail(fmt::format("bind: {}", causeText(ec)));
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen: {}", causeText(ec)));
    l.addrText = endpointText(acc.local_endpoint(ec));
    l.acceptor.emplace(std::move(acc));
    return Error();
  }
  return fail("no address to listen on");
}

// Reaches every connection of every thread, each on its own thread.
void drainPass(Listener& l, const std::shared_ptr<const Shared>& sh, bool idleToo) {
  for (size_t i = 0; i < l.ctxs.size(); ++i)
    net::post(*l.ctxs[i], [sh, i, idleToo] {
      ThreadConns& t = sh->threads[i];
      t.draining = true;
      // The iterator steps on before the call because drain may destroy the connection, whose
      // destructor erases its own list node.
      for (auto it = t.conns.begin(); it != t.conns.end();) (*it++)->drain(idleToo);
    });
}

// After SIGTERM: no new connections; the open ones end after their replies, or
// are cut at the limit. A connection that has had no request yet gets a moment
// for its first one (a proxy connects to send one), then is closed too.
net::awaitable<void> drainServer(Listener& l, std::shared_ptr<const Shared> sh, const ServerOptions& opts) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFirstRequestGrace = std::chrono::seconds(1);
  constexpr auto kPoll = std::chrono::milliseconds(20);
  // Must be set before the acceptor closes: the accept loop then ends, and its completion handler
  // in serve would otherwise stop every context and cut the open replies.
  l.draining = true;
  l.stopping = true;
  error_code ig;
  l.acceptor->close(ig);
  logLine(fmt::format("SIGTERM: no new connections; waiting up to {}s for {} open", opts.drain->count(),
                      sh->openConns.load(std::memory_order_acquire)));
  drainPass(l, sh, false);
  const auto start = Clock::now();
  const auto until = start + *opts.drain;
  bool graceOver = false;
  net::steady_timer t(*l.ctxs[0]);
  // Connections end on other threads without waking this one, hence the polling. With a limit of 0
  // the loop is skipped and whatever is open is cut.
  while (sh->openConns.load(std::memory_order_acquire) > 0 && Clock::now() < until) {
    if (!graceOver && Clock::now() >= start + kFirstRequestGrace) {
      graceOver = true;
      drainPass(l, sh, true);
    }
    t.expires_after(kPoll);
    co_await t.async_wait(kTuple);
  }
  const size_t left = sh->openConns.load(std::memory_order_acquire);
  if (opts.onDrained) opts.onDrained(left);
  for (auto& c : l.ctxs) c->stop();
}

}  // namespace

SpareStats spareStatsOfThisThread() { return Conn::spareStats(); }

// Blocks until the server ends; the calling thread runs the first context. A failure to bind
// returns before any thread is started.
Error serve(const ServerOptions& opts, Handler handler) {
  unsigned threads = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  Listener l;
  for (unsigned i = 0; i < threads; ++i) l.ctxs.push_back(std::make_unique<net::io_context>(1));
  if (Error e = listen(l, opts.addr, *l.ctxs[0])) return e;

  setHeaderBudget(opts.headerMemory);
  auto sh = std::make_shared<Shared>();
  sh->handler = std::move(handler);
  sh->headerLimit = opts.headerLimit;
  sh->headerMemory = opts.headerMemory;
  // Sized before the first accept, since each connection keeps a reference to its thread's element
  // and an iterator into its list.
  sh->threads.resize(threads);
  net::co_spawn(*l.ctxs[0], acceptLoop(l, sh), [&l](std::exception_ptr) {
    if (l.draining) return;  // the drain ends the server
    for (auto& c : l.ctxs) c->stop();
  });
  if (opts.drain) {
    // SIGTERM is taken over only when a drain is configured; otherwise its disposition is left
    // alone.
    l.term.emplace(*l.ctxs[0], SIGTERM);
    l.term->async_wait([&l, sh, &opts](error_code ec, int) {
      if (ec || l.stopping) return;
      net::co_spawn(*l.ctxs[0], drainServer(l, sh, opts), net::detached);
    });
  }

  if (opts.onListening) {
    error_code ec;
    unsigned short port = l.acceptor->local_endpoint(ec).port();
    opts.onListening(port, [&l] {
      // Only the first call acts. The close is posted because the acceptor belongs to the first
      // thread. Unlike a drain, this stop lets the accept loop's completion handler stop all
      // contexts at once. The callback refers to the Listener, so it must not be called after
      // serve returns.
      if (l.stopping.exchange(true)) return;
      net::post(*l.ctxs[0], [&l] {
        error_code ig;
        l.acceptor->close(ig);
      });
    });
  }

  std::vector<std::thread> pool;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 1; i < threads; ++i) {
    // Without a guard, run would return at once on a context that has no connection yet. The first
    // context needs none, as the pending accept keeps it busy.
    guards.push_back(net::make_work_guard(*l.ctxs[i]));
    pool.emplace_back([&ctx = *l.ctxs[i]] {
      ctx.run();
      // The spares are thread-local, so each thread has to drop its own, before the contexts their
      // timers use are destroyed.
      Conn::dropSpares();
    });
  }
  l.ctxs[0]->run();
  for (auto& c : l.ctxs) c->stop();
  for (auto& t : pool) t.join();
  Conn::dropSpares();
  guards.clear();
  // The result can still be empty after a drain: with nothing open, drainServer stops the contexts
  // before acceptLoop gets to resume and record it.
  Error result = l.result ? l.result : Error::make("http: Server closed");
  // Connections still open are dropped with their contexts, on this thread.
  l.term.reset();
  l.acceptor.reset();
  // Destroying a context destroys its suspended coroutines and the connections they own. The
  // threads are joined by now, and `sh` still holds the lists those connections remove themselves
  // from.
  for (auto& c : l.ctxs) c.reset();
  return result;
}

}  // namespace bucketdesk::http
