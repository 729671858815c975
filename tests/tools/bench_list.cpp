// Times the service's own CPU work for a large listing: parsing ListObjectsV2
// pages, mapping keys, sorting and encoding the reply. The pages are built in
// memory, so no network or store time is counted.
//
//   bench_list [pages=100] [per_page=1000] [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "api/list.hpp"
#include "storage/s3xml.hpp"

using namespace bucketdesk;

namespace {

// Builds the listing pages once as XML strings, then in each round parses every page, maps it into
// one shared vector of entries, sorts that vector and encodes it. The order matters: sorting needs
// the entries of all pages, and the encoder is given the sorted result. Each stage's thread CPU
// time is kept per round, and medians are printed at the end. A parse or encode error, or entries
// out of order, ends the run with exit code 1.
std::string buildPage(std::mt19937_64& rng, int page, int perPage, bool last) {
  std::string xml;
  xml.reserve(static_cast<size_t>(perPage) * 400);
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>bench-bucket</Name><Prefix>team/files/</Prefix>";
  xml += "<KeyCount>" + std::to_string(perPage) + "</KeyCount><MaxKeys>1000</MaxKeys>";
  xml += last ? "<IsTruncated>false</IsTruncated>" : "<IsTruncated>true</IsTruncated>";
  // Tokens chain the pages as a store would: of three pages, the first offers tok-1, the second
  // echoes tok-1 and offers tok-2, and the last only echoes tok-2.
  if (page > 0) xml += "<ContinuationToken>tok-" + std::to_string(page) + "</ContinuationToken>";
  if (!last) xml += "<NextContinuationToken>tok-" + std::to_string(page + 1) + "</NextContinuationToken>";
  char buf[512];
  for (int i = 0; i < perPage; ++i) {
    // One draw feeds all fields through shifts and remainders. A draw of 0 gives a marker under
    // p00/reports 0/, dated 2024-01-01T00:00:00.000Z, with size 0; days stop at 28 so that they
    // are valid in every month.
    uint64_t r = rng();
    // Random names, so the sort has real work to do; a few folder markers.
    bool marker = (r % 97) == 0;
    int n = std::snprintf(buf, sizeof buf,
                          "<Contents><Key>team/files/projects/p%02u/reports %u/%016llx-%s%s</Key>"
                          "<LastModified>2024-%02u-%02uT%02u:%02u:%02u.%03uZ</LastModified>"
                          "<ETag>&quot;%016llx%016llx&quot;</ETag><Size>%llu</Size>"
                          "<StorageClass>STANDARD</StorageClass></Contents>",
                          unsigned(r % 64), unsigned((r >> 8) % 12), static_cast<unsigned long long>(r),
                          marker ? "dir" : "report-final.pdf", marker ? "/" : "", unsigned(1 + (r >> 12) % 12),
                          unsigned(1 + (r >> 16) % 28), unsigned((r >> 20) % 24), unsigned((r >> 24) % 60),
                          unsigned((r >> 30) % 60), unsigned((r >> 36) % 1000), static_cast<unsigned long long>(r),
                          static_cast<unsigned long long>(~r), static_cast<unsigned long long>((r >> 40) % 100000000));
    // n is the length the text needs, so it must stay below the 512 bytes of buf; longer fields in
    // the format would need a larger buffer.
    xml.append(buf, static_cast<size_t>(n));
  }
  xml += "</ListBucketResult>";
  return xml;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 100;
  int perPage = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  // Text that is no number becomes 0 in atoi and is refused here too. At least one round is
  // needed, since median reads an element of its vector.
  if (pages < 1 || perPage < 1 || rounds < 1 || rounds > 100) {
    std::fprintf(stderr, "usage: bench_list [pages] [per_page] [rounds<=100]\n");
    return 2;
  }

  // The fixed seed gives the same pages for the same arguments, which keeps runs comparable.
  std::mt19937_64 rng(42);
  std::vector<std::string> xml;
  size_t xmlBytes = 0;
  for (int p = 0; p < pages; ++p) {
    xml.push_back(buildPage(rng, p, perPage, p == pages - 1));
    xmlBytes += xml.back().size();
  }

  // The prefix matches the start of the keys that buildPage writes.
  storage::S3Store store(nullptr, "", "team/files");

  std::vector<double> parseMs, mapMs, sortMs, encodeMs, totalMs;
  size_t entriesOut = 0, replyBytes = 0;
  // Thread CPU time: the figure that matters is the service's own work, and the
  // machine running the benchmark may be busy with other things.
  struct clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<clock, duration>;
    // Counts only the calling thread, so work moved to another thread would vanish from the
    // figures.
    static time_point now() {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
  };
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int round = 0; round < rounds; ++round) {
    std::vector<api::FileEntry> entries;
    clock::duration parse{}, map{};
    auto t0 = clock::now();
    for (const auto& page : xml) {
      // Three readings per page split parsing from mapping. Releasing res comes after the last
      // one, so it counts in the total but in neither stage.
      auto a = clock::now();
      auto res = storage::parseListObjectsV2(page);
      auto b = clock::now();
      if (res.err) {
        std::fprintf(stderr, "parse: %s\n", res.err.text().c_str());
        return 1;
      }
      api::appendEntries(store, res.value, entries);
      auto c = clock::now();
      parse += b - a;
      map += c - b;
    }
    auto t1 = clock::now();
    api::sortEntries(entries);
    auto t2 = clock::now();
    auto encoded = api::encodeFileList(entries);
    auto t3 = clock::now();
    if (encoded.err) {
      std::fprintf(stderr, "encode: %s\n", encoded.err.text().c_str());
      return 1;
    }
    // Runs after t3, so the check costs nothing in the figures.
    if (!std::is_sorted(entries.begin(), entries.end(),
                        [](const api::FileEntry& x, const api::FileEntry& y) { return x.key < y.key; })) {
      std::fprintf(stderr, "entries not sorted\n");
      return 1;
    }
    entriesOut = entries.size();
    replyBytes = encoded.value.size();
    parseMs.push_back(ms(parse));
    mapMs.push_back(ms(map));
    sortMs.push_back(ms(t2 - t1));
    encodeMs.push_back(ms(t3 - t2));
    totalMs.push_back(ms(t3 - t0));
  }
  // Sorts its own copy. With 5 rounds it returns the third smallest; with 4, also the third, the
  // upper of the middle two.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("pages=%d per_page=%d xml=%.1f MiB entries=%zu reply=%.1f MiB rounds=%d\n", pages, perPage,
              xmlBytes / 1048576.0, entriesOut, replyBytes / 1048576.0, rounds);
  std::printf("median CPU ms: parse=%.1f map=%.1f sort=%.1f encode=%.1f total=%.1f (best total %.1f)\n",
              median(parseMs), median(mapMs), median(sortMs), median(encodeMs), median(totalMs),
              *std::min_element(totalMs.begin(), totalMs.end()));
  return 0;
}
