#include "api/resumable_parts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>

#include "api/byte_sources.hpp"
#include "api/mapped_bytes.hpp"
#include "api/memory_budget.hpp"
#include "api/resumable.hpp"

namespace bucketdesk::api {

namespace net = boost::asio;

namespace {

// A part's bytes are charged to the budget as they arrive, a step ahead of
// the read, never for the whole part up front: a client that trickles holds
// a step, not a part.
constexpr int64_t kChargeStep = 256 << 10;

// A part's memory: a mapping of its own in small pages, so what is resident is
// what was read into it (at most what is charged), and it all goes back to the
// system when the part is done.
struct PartBuffer {
  explicit PartBuffer(int64_t n) : bytes(static_cast<size_t>(n)), data(bytes.data()), size(n) {}
  MappedBytes bytes;
  char* data;
  int64_t size = 0;
  MemoryGrant grant;
};

// Shared by the request and its part sends; all on the request's thread, so no lock.
struct Pipeline {
  explicit Pipeline(const net::any_io_executor& ex) : wake(ex) {}
  storage::MultipartUpload upload;
  std::chrono::milliseconds timeout{};
  net::steady_timer wake;  // cancelled whenever a part ends
  int inFlight = 0;
  std::map<int32_t, Result<storage::CompletedPart>> done;
};

// The timer never expires by itself; sendPart's cancel ends the wait. Callers test inFlight again
// in a loop, since a wake-up says only that some part ended.
awaitable<void> waitForPart(Pipeline& p) {
  p.wake.expires_at(net::steady_timer::time_point::max());
  (void)co_await p.wake.async_wait(net::as_tuple(net::use_awaitable));
}

awaitable<void> sendPart(std::shared_ptr<Pipeline> p, std::shared_ptr<PartBuffer> buf, int32_t number) {
  auto ex = co_await net::this_coro::executor;
  Context ctx = Context::child(Context(), ex, p->timeout);
  auto src = memorySource(buf->data, buf->size);
  const storage::BodyRange body{src.get(), 0, buf->size};
  Result<storage::CompletedPart> res;
  try {
    res = co_await p->upload.uploadPart(ctx, number, body);
  } catch (const std::exception& e) {
    res.err = Error::make(e.what());
  }
  ctx.cancel();
  res.value.partNumber = number;
  p->done[number] = std::move(res);
  buf.reset();  // the memory goes back to the budget before the reader wakes
  --p->inFlight;
  p->wake.cancel();
}

}  // namespace

awaitable<PartRun> receiveParts(storage::MultipartUpload upload, const UploadToken& t,
                                Request& r, int64_t offset, std::chrono::milliseconds partTimeout) {
  auto ex = co_await net::this_coro::executor;
  auto p = std::make_shared<Pipeline>(ex);
  p->upload = std::move(upload);
  p->timeout = partTimeout;

  const int64_t ps = uploadPartSize(t.length);
  const auto first = static_cast<int32_t>(offset / ps + 1);
  PartRun run;
  int64_t pos = offset;
  int32_t number = first;
  while (pos < t.length) {
    const int64_t size = std::min(ps, t.length - pos);
    while (p->inFlight >= kUploadPartsHeld - 1) co_await waitForPart(*p);
    auto buf = std::make_shared<PartBuffer>(size);
    if (!buf->data) {
      run.busy = true;
      break;
    }
    int64_t filled = 0;
    bool ended = false;
    while (filled < size) {
      if (buf->grant.size() == filled) {
        const int64_t step = std::min(kChargeStep, size - filled);
        while (!buf->grant.grow(formMemoryBudget(), step)) {
          if (p->inFlight == 0) break;
          co_await waitForPart(*p);
        }
        if (buf->grant.size() == filled) {
          run.busy = true;
          break;
        }
      }
      auto [n, err] =
          co_await r.readBody(net::buffer(buf->data + filled, static_cast<size_t>(buf->grant.size() - filled)));
      if (err || n == 0) {
        ended = true;
        break;
      }
      filled += static_cast<int64_t>(n);
    }
    if (filled < size) break;  // a part cut short is dropped: the client resends it
    ++p->inFlight;
    net::co_spawn(ex, sendPart(p, std::move(buf), number), net::detached);
    pos += size;
    ++number;
    if (ended) break;
  }
  while (p->inFlight > 0) co_await waitForPart(*p);

  run.offset = offset;
  for (int32_t n = first; n < number; ++n) {
    auto it = p->done.find(n);
    if (it == p->done.end()) break;
    if (it->second.err) {
      run.err = it->second.err;
      break;
    }
    run.sent.push_back(std::move(it->second.value));
    run.offset = std::min(t.length, run.offset + ps);
  }
  co_return run;
}

}  // namespace bucketdesk::api
