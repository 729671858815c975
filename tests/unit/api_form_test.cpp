// The multipart/form-data reader: error texts, budgets at their edges (small
// injected budgets), extended file names, spill decisions, the temporary file's
// life, and the boundary search with the body cut into pieces of every size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/errors.hpp"
#include "api/form.hpp"
#include "api/media_type.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using bucketdesk::testing::TempDir;

class BodyRequest : public http::Request {
 public:
  BodyRequest(std::string contentType, std::string body_, std::string query = "") : body(std::move(body_)) {
    method = "POST";
    path = "/api/files";
    rawQuery = std::move(query);
    if (!contentType.empty()) header.set("Content-Type", contentType);
  }
  std::string body;
  size_t chunk = 1 << 20;  // largest piece handed out per read
  Error endError;          // returned instead of the end of the body (client gone)
  size_t pos = 0;
  int reads = 0;
  size_t widest = 0;  // the largest buffer a read was given
  std::function<void()> onRead;  // called at every read, to watch the reader from outside

  net::awaitable<Result<size_t>> readBody(net::mutable_buffer buf) override {
    ++reads;
    widest = std::max(widest, buf.size());
    if (onRead) onRead();
    if (pos >= body.size()) co_return Result<size_t>{0, endError};
    size_t n = std::min({chunk, buf.size(), body.size() - pos});
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    co_return Result<size_t>{n, Error()};
  }
};

Result<Form> read(BodyRequest& r, const FormLimits& lim = FormLimits{}) {
  net::io_context io;
  return bucketdesk::testing::runOn<Result<Form>>(io, [&]() { return readForm(r, lim); });
}

const std::string kCT = "multipart/form-data; boundary=XyZ";

// One part: its header lines (each without CRLF) and its content.
struct P {
  std::vector<std::string> headers;
  std::string content;
};
std::string body(const std::vector<P>& parts, std::string_view boundary = "XyZ") {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + std::string(boundary) + "\r\n";
    for (const auto& h : p.headers) b += h + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += "--" + std::string(boundary) + "--\r\n";
  return b;
}
P value(std::string name, std::string content) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, std::move(content)};
}
P file(std::string name, std::string filename, std::string content) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\""},
          std::move(content)};
}

std::string contentOf(const FilePart& fp) {
  auto src = fp.open();
  std::string out(static_cast<size_t>(src->size()), '\0');
  std::vector<char> scratch(out.size() + 1);
  auto got = src->readAt(0, scratch);
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value.size(), out.size());
  return std::string(got.value.data(), got.value.size());
}

std::vector<std::string> multipartFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("multipart-")) out.push_back(e.path().string());
  return out;
}

TEST(FormRead, ErrorTexts) {
  const std::string okBody = body({value("a", "1")});
  struct Case {
    const char* what;
    std::string contentType, query, body;
    std::string text;  // the exact error text
  } cases[] = {
      {"no content type", "", "", okBody, "request Content-Type isn't multipart/form-data"},
      {"urlencoded", "application/x-www-form-urlencoded", "", "a=1", "request Content-Type isn't multipart/form-data"},
      {"other multipart", "multipart/mixed; boundary=XyZ", "", okBody, "request Content-Type isn't multipart/form-data"},
      {"unparsable type", "multipart/form-data; boundary", "", okBody, "request Content-Type isn't multipart/form-data"},
      {"conflicting duplicate", "multipart/form-data; boundary=a; boundary=b", "", okBody,
       "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", okBody, "no multipart boundary param in Content-Type"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "", okBody, "multipart: boundary is empty"},
      {"empty body", kCT, "", "", "multipart: NextPart: EOF"},
      {"only preamble", kCT, "", "hello\r\nworld\r\n", "multipart: NextPart: EOF"},
      {"ends inside content", kCT, "", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhel",
       "unexpected EOF"},
      {"ends inside header block", kCT, "", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       "unexpected EOF"},
      {"ends after a delimiter", kCT, "", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ",
       "multipart: NextPart: EOF"},
      {"header without colon", kCT, "", "--XyZ\r\nNoColonHere\r\n\r\nv\r\n--XyZ--",
       "malformed MIME header: missing colon: NoColonHere"},
      {"header without colon, shown as it stands", kCT, "",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nsay \"hi\"\tthere\\\x01\r\n\r\nv\r\n--XyZ--",
       "malformed MIME header: missing colon: say \"hi\"\tthere\\\x01"},
      {"header name with blank", kCT, "", "--XyZ\r\nBad Name: x\r\n\r\nv\r\n--XyZ--",
       "malformed MIME header line: Bad Name: x"},
      {"header value with control byte", kCT, "", "--XyZ\r\nX-A: a\x01z\r\n\r\nv\r\n--XyZ--",
       "malformed MIME header line: X-A: a\x01z"},
      {"leading blank on first header", kCT, "", "--XyZ\r\n X-A: 1\r\n\r\nv\r\n--XyZ--",
       "malformed MIME header initial line:  X-A: 1"},
      {"junk after a part", kCT, "",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ junk\r\n--XyZ--",
       "multipart: expecting a new Part; got line \"--XyZ junk\\r\\n\""},
      {"semicolon in query", kCT, "a;b=1", okBody, "invalid semicolon separator in query"},
      {"semicolon replaces an escape fault", kCT, "%zz=1&a;b", okBody, "invalid semicolon separator in query"},
      {"bad escape", kCT, "k=%zz", okBody, "invalid URL escape \"%zz\""},
      {"escape cut short", kCT, "k=a%4", okBody, "invalid URL escape \"%4\""},
      {"first escape fault wins", kCT, "k=%g1&j=%", okBody, "invalid URL escape \"%g1\""},
      {"body fault wins over query fault", kCT, "a;b", "", "multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    BodyRequest r(c.contentType, c.body, c.query);
    auto res = read(r);
    EXPECT_EQ(res.err.text(), c.text) << c.what;
  }
}

TEST(FormRead, QueryFaultIsReportedOnlyAfterTheWholeBody) {
  std::string big(300000, 'x');
  BodyRequest r(kCT, body({file("file", "a.bin", big)}), "a;b=1");
  r.chunk = 4096;
  auto res = read(r);
  EXPECT_EQ(res.err.text(), "invalid semicolon separator in query");
  EXPECT_EQ(r.pos, r.body.size()) << "the client's whole transfer is read first";
}

TEST(FormRead, QueryParameterLimit) {
  FormLimits lim;
  lim.maxQueryParams = 3;
  {
    BodyRequest r(kCT, body({}), "a=1&b=2&c=3");
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.value.firstValue("c"), "3");
  }
  {
    BodyRequest r(kCT, body({value("v", "body")}), "a=1&b=2&c=3&d=4");
    auto res = read(r, lim);
    EXPECT_EQ(res.err.text(), "number of URL query parameters exceeded limit");
  }
}

TEST(FormRead, ValuesComeFromQueryThenBodyInOrder) {
  BodyRequest r(kCT, body({value("key", "b.txt"), value("key", "c.txt"), value("x", "")}),
                "key=a+%2F.txt&&empty=&key=");
  auto res = read(r);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.value.values["key"], (std::vector<std::string>{"a /.txt", "", "b.txt", "c.txt"}));
  EXPECT_EQ(res.value.values["empty"], std::vector<std::string>{""});
  EXPECT_EQ(res.value.firstValue("x"), "");
  EXPECT_EQ(res.value.firstValue("missing"), "");
  EXPECT_EQ(res.value.firstFile("key"), nullptr);
}

TEST(FormRead, MediaTypeParsing) {
  struct Case {
    std::string in;
    bool ok;
    std::string type, boundary;
  } cases[] = {
      {"MULTIPART/Form-Data; BOUNDARY=abc", true, "multipart/form-data", "abc"},
      {"multipart/form-data;boundary=\"a b;c\"", true, "multipart/form-data", "a b;c"},
      {"multipart/form-data; boundary=abc;", true, "multipart/form-data", "abc"},
      {"multipart/form-data; boundary=abc; boundary=abc", true, "multipart/form-data", "abc"},
      {"multipart/form-data; boundary=a; boundary=b", false, "", ""},
      {"multipart/form-data; boundary=", false, "", ""},
      {"multipart/form-data; boundary=\"abc", false, "", ""},
      {"multipart/", false, "", ""},
      {"multipart/form-data extra", false, "", ""},
      {"form-data", true, "form-data", ""},
  };
  for (const auto& c : cases) {
    MediaType mt = parseMediaType(c.in);
    EXPECT_EQ(mt.ok, c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params["boundary"], c.boundary) << c.in;
  }
}

TEST(FormRead, FileNames) {
  struct Case {
    std::string disposition;
    std::string filename;  // empty: a value part
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"scan.pdf\"", "scan.pdf"},
      {"form-data; name=\"file\"; filename=\"../../etc/passwd\"", "passwd"},
      {"form-data; name=\"file\"; filename=\"dir/sub/\"", "sub"},
      {"form-data; name=\"file\"; filename=\"///\"", "/"},
      {"form-data; name=\"file\"; filename=\"C:\\Users\\ann\\photo.jpg\"", "C:\\Users\\ann\\photo.jpg"},
      {"form-data; name=\"file\"; filename=\"a\\\"b.txt\"", "a\"b.txt"},
      {"form-data; name=\"file\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
       "\xE2\x82\xAC rates.txt"},
      {"form-data; name=\"file\"; filename*=utf-8'en'a%2Fb.txt", "b.txt"},
      {"form-data; name=\"file\"; filename=\"plain.txt\"; filename*=ISO-8859-1''x.txt", "plain.txt"},
      {"form-data; name=\"file\"; filename=\"plain.txt\"; filename*=UTF-8''%zz", "plain.txt"},
      {"form-data; name=\"file\"; filename*0=\"long\"; filename*1=\"name.txt\"", "longname.txt"},
      {"form-data; name=\"file\"; filename*0*=UTF-8''%C3%A9; filename*1=\".txt\"", "\xC3\xA9.txt"},
      {"Form-Data; NAME=\"file\"; FileName=\"up.txt\"", "up.txt"},
      {"form-data; name=\"file\"; filename=\"\"", ""},
      {"form-data; name=\"file\"", ""},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, body({{{"Content-Disposition: " + c.disposition}, "data"}}));
    auto res = read(r);
    ASSERT_FALSE(res.err) << c.disposition << ": " << res.err.text();
    const FilePart* fp = res.value.firstFile("file");
    if (c.filename.empty()) {
      EXPECT_EQ(fp, nullptr) << c.disposition;
      EXPECT_EQ(res.value.firstValue("file"), "data") << c.disposition;
      continue;
    }
    ASSERT_NE(fp, nullptr) << c.disposition;
    EXPECT_EQ(fp->filename, c.filename) << c.disposition;
    EXPECT_EQ(contentOf(*fp), "data");
  }
}

TEST(FormRead, PartsWithoutAUsableNameAreSkipped) {
  BodyRequest r(kCT, body({{{}, "no headers"},
                           {{"Content-Disposition: attachment; name=\"a\"; filename=\"x\""}, "other type"},
                           {{"Content-Disposition: form-data; filename=\"x\""}, "no name"},
                           {{"Content-Disposition: form-data; name=\"a\"; =broken"}, "unparsable"},
                           value("a", "kept")}));
  auto res = read(r);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_TRUE(res.value.files.empty());
  EXPECT_EQ(res.value.values["a"], std::vector<std::string>{"kept"});
}

TEST(FormRead, PartHeadersAreCanonicalAndTrimmed) {
  BodyRequest r(kCT, body({{{"content-disposition: form-data; name=\"file\"; filename=\"a.png\"",
                             "content-TYPE: \t application/octet-stream", "X-Folded: one", "  two"},
                            "png"}}));
  auto res = read(r);
  ASSERT_FALSE(res.err) << res.err.text();
  const FilePart* fp = res.value.firstFile("file");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->header.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(fp->header.get("x-folded"), "one two");
  bool canonical = false;
  for (const auto& f : fp->header.fields()) canonical = canonical || f.name == "Content-Type";
  EXPECT_TRUE(canonical);
}

// The same bodies must give the same form however the body is cut into reads;
// the contents hold near-misses of the delimiter.
TEST(FormRead, BoundarySearchAcrossReads) {
  const std::vector<std::string> contents = {
      "",
      "\r\n",
      "x--XyZ is not at a line start",
      "line\r\n--XyZW is a longer boundary\r\n--XyZ-x\r\n--Xy",
      "ends with a partial delimiter\r\n--Xy",
      std::string(70000, 'a') + "\r\n-" + std::string(3, '\r') + "\r\n--XyZ_",
      "--XyZ-",
  };
  std::vector<P> parts;
  for (size_t i = 0; i < contents.size(); ++i) parts.push_back(file("f", "n" + std::to_string(i), contents[i]));
  parts.push_back(value("v", "last"));
  const std::string b = "preamble line\r\n--XyZnot\r\n" + body(parts) + "epilogue is ignored";
  for (size_t chunk : {1, 2, 3, 5, 7, 64, 4093, 1 << 20}) {
    BodyRequest r(kCT, b);
    r.chunk = chunk;
    FormLimits lim;
    lim.bufferSize = 64;  // the smallest buffer makes every piece of logic cross a read
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << "chunk " << chunk << ": " << res.err.text();
    const auto& fs = res.value.files["f"];
    ASSERT_EQ(fs.size(), contents.size()) << "chunk " << chunk;
    for (size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(fs[i].filename, "n" + std::to_string(i));
      EXPECT_EQ(contentOf(fs[i]), contents[i]) << "chunk " << chunk << " part " << i;
    }
    EXPECT_EQ(res.value.firstValue("v"), "last");
  }
}

TEST(FormRead, DelimiterVariants) {
  struct Case {
    const char* what;
    std::string body;
    std::string value;
  } cases[] = {
      {"final delimiter without line break",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--", "v"},
      {"blanks after delimiters",
       "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--  \r\n", "v"},
      {"bare line feeds", "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\nw\n--XyZ--\n", "v\nw"},
      {"empty content right after the header block",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--\r\n", ""},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, c.body);
    auto res = read(r);
    ASSERT_FALSE(res.err) << c.what << ": " << res.err.text();
    EXPECT_EQ(res.value.firstValue("a"), c.value) << c.what;
  }
}

TEST(FormBudgets, PartCount) {
  FormLimits lim;
  lim.maxParts = 3;
  std::vector<P> parts = {{{}, "unnamed"}, value("a", "1"), value("b", "2")};
  {
    BodyRequest r(kCT, body(parts));
    EXPECT_FALSE(read(r, lim).err);
  }
  parts.push_back({{}, "unnamed parts count too"});
  BodyRequest r(kCT, body(parts));
  EXPECT_EQ(read(r, lim).err.text(), "multipart: message too large");
}

TEST(FormBudgets, ThousandAndOnePartsWithTheServiceBudgets) {
  std::vector<P> parts(1000, P{{}, "x"});
  {
    BodyRequest r(kCT, body(parts));
    EXPECT_FALSE(read(r).err);
  }
  parts.push_back(P{{}, "x"});
  BodyRequest r(kCT, body(parts));
  EXPECT_EQ(read(r).err.text(), "multipart: message too large");
}

TEST(FormBudgets, ValueSizeAgainstTheOverallBudget) {
  // Overall budget 1000: the header block must fit (checked, not kept for a
  // value), then the name costs 1 + 200, which leaves 799 for the value.
  FormLimits lim;
  lim.maxTotalMemory = 1000;
  for (auto [size, ok] : {std::pair{799, true}, std::pair{800, false}}) {
    BodyRequest r(kCT, body({value("v", std::string(size, 'x'))}));
    auto res = read(r, lim);
    EXPECT_EQ(!res.err, ok) << size << ": " << res.err.text();
    if (!ok) EXPECT_EQ(res.err.text(), "multipart: message too large");
  }
  // A huge header block fails the same way.
  BodyRequest r(kCT, body({{{"Content-Disposition: form-data; name=\"v\"", "X-Pad: " + std::string(900, 'p')}, "1"}}));
  EXPECT_EQ(read(r, lim).err.text(), "multipart: message too large");
}

// A body that stops early fails on its bytes alone: what came before the cut
// counts against the budgets whether or not the reader already knew that the
// body was ending, so a client gets the same answer however TCP splits it.
TEST(FormBudgets, BodyCutShortFailsTheSameWhateverTheReads) {
  FormLimits lim;
  lim.maxTotalMemory = 1000;  // a value named "v" may hold 799 bytes
  lim.bufferSize = 512;
  const std::string tooLarge = "multipart: message too large", cut = "unexpected EOF";
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n";
  struct Case {
    const char* what;
    std::function<std::string(size_t)> body;
    size_t from, to;
    size_t valueLimit;  // content bytes beyond which the value is too large; 0: not a value
  } cases[] = {
      {"value content", [&](size_t n) { return head + "\r\n" + std::string(n, 'x'); }, 760, 840, 799},
      {"value content ending in part of a delimiter",
       [&](size_t n) { return head + "\r\n" + std::string(n - 6, 'x') + "\r\n--Xy"; }, 760, 840, 799},
      {"header line", [&](size_t n) { return head + "X-Pad: " + std::string(n, 'p'); }, 300, 520, 0},
      {"header line and its line break",
       [&](size_t n) { return head + "X-Pad: " + std::string(n, 'p') + "\r\n"; }, 300, 520, 0},
      {"continuation line", [&](size_t n) { return head + "X-Pad: a\r\n " + std::string(n, 'p'); }, 300, 520, 0},
  };
  for (const auto& c : cases) {
    bool sawTooLarge = false, sawCut = false;
    for (size_t n = c.from; n <= c.to; ++n) {
      const std::string b = c.body(n);
      std::string whole;
      for (size_t chunk : {size_t(1) << 20, size_t(512), size_t(7), size_t(1)}) {
        BodyRequest r(kCT, b);
        r.chunk = chunk;
        auto res = read(r, lim);
        ASSERT_TRUE(res.err) << c.what << " " << n << " chunk " << chunk;
        const std::string got = res.err.text();
        if (chunk == size_t(1) << 20) {
          whole = got;
          ASSERT_TRUE(got == tooLarge || got == cut) << c.what << " " << n << ": " << got;
          if (c.valueLimit) ASSERT_EQ(got, n > c.valueLimit ? tooLarge : cut) << c.what << " " << n;
          (got == tooLarge ? sawTooLarge : sawCut) = true;
        }
        ASSERT_EQ(got, whole) << c.what << " " << n << " bytes, chunk " << chunk;
      }
    }
    // The sweep crosses the budget.
    EXPECT_TRUE(sawTooLarge && sawCut) << c.what;
  }
}

TEST(FormBudgets, FileHeaderLines) {
  FormLimits lim;
  lim.maxFileHeaderLines = 3;
  P twoLines = file("f", "a", "1");
  twoLines.headers.push_back("Content-Type: text/plain");
  P valueWithLines = value("v", "x");
  valueWithLines.headers.push_back("X-A: 1");
  valueWithLines.headers.push_back("X-B: 2");
  {
    // Value parts' lines do not use up the allowance.
    BodyRequest r(kCT, body({valueWithLines, valueWithLines, twoLines}));
    EXPECT_FALSE(read(r, lim).err);
  }
  {
    // But no block may hold more lines than are left.
    BodyRequest r(kCT, body({twoLines, valueWithLines}));
    EXPECT_EQ(read(r, lim).err.text(), "multipart: message too large");
  }
  BodyRequest r(kCT, body({twoLines, twoLines}));
  EXPECT_EQ(read(r, lim).err.text(), "multipart: message too large");
}

TEST(FormSpill, FilePartsStayInMemoryWhileTheBudgetAllows) {
  TempDir dir;
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 100;
  lim.maxTotalMemory = 100000;
  lim.bufferSize = 64;
  // 60 fits; the next 60 does not fit in the 40 left; 40 fits exactly; a later 1 still fits? no: 0 left.
  const std::string a(60, 'a'), b(60, 'b'), c(40, 'c'), d(1, 'd');
  BodyRequest r(kCT, body({file("f", "a", a), file("f", "b", b), file("f", "c", c), file("f", "d", d)}));
  r.chunk = 7;
  auto res = read(r, lim);
  ASSERT_FALSE(res.err) << res.err.text();
  const auto& fs = res.value.files["f"];
  ASSERT_EQ(fs.size(), 4u);
  EXPECT_FALSE(fs[0].inFile());
  EXPECT_TRUE(fs[1].inFile());
  EXPECT_FALSE(fs[2].inFile());
  EXPECT_TRUE(fs[3].inFile());
  EXPECT_EQ(contentOf(fs[0]), a);
  EXPECT_EQ(contentOf(fs[1]), b);
  EXPECT_EQ(contentOf(fs[2]), c);
  EXPECT_EQ(contentOf(fs[3]), d);
  EXPECT_EQ(fs[1].size, 60);
  EXPECT_EQ(fs[3].offset, 60) << "spilled parts share one temporary file";
  EXPECT_EQ(fs[1].file, fs[3].file);

  {
    // Memory content is handed out as a view of itself.
    auto src = fs[0].open();
    std::vector<char> scratch(100);
    auto view = src->readAt(10, scratch);
    EXPECT_EQ(view.value.data(), fs[0].memory.data() + 10);
    EXPECT_EQ(view.value.size(), 50u);
    // File content is read at the caller's offset.
    auto fsrc = fs[1].open();
    auto tail = fsrc->readAt(55, std::span<char>(scratch.data(), 100));
    ASSERT_FALSE(tail.err);
    EXPECT_EQ(std::string(tail.value.data(), tail.value.size()), "bbbbb");
  }

  // The spill file has no name, even while the form is in use.
  EXPECT_TRUE(fs::is_empty(dir.path));
  struct stat st {};
  ASSERT_EQ(::fstat(fs[1].file->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 61);
  EXPECT_EQ(st.st_nlink, 0u);
}

TEST(FormSpill, OverallBudgetAlsoSendsFileContentToTheTempFile) {
  // The file budget alone would keep 800 bytes in memory; together with what the
  // value, the names and the file part's header already hold that would pass the
  // overall cap (741 left), so the part spills.
  TempDir dir;
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 1000;
  lim.maxTotalMemory = 3000;
  BodyRequest r(kCT, body({value("v", std::string(1000, 'v')), file("f", "x", std::string(800, 'x'))}));
  auto res = read(r, lim);
  ASSERT_FALSE(res.err) << res.err.text();
  const FilePart* fp = res.value.firstFile("f");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(fp->inFile());
  EXPECT_EQ(contentOf(*fp), std::string(800, 'x'));
}

TEST(FormSpill, TempFileRemovedOnEveryFailure) {
  TempDir dir;
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 10;
  const std::string spilled = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
                              std::string(100, 'z') + "\r\n";
  struct Case {
    const char* what;
    std::string body, query;
    Error end;
    std::string text;
  } cases[] = {
      {"body cut inside the next part", spilled + "--XyZ\r\nContent-Disposition: form-data; name=\"g\"; filename=\"b\"\r\n\r\n" +
           std::string(100, 'y'), "", Error(), "unexpected EOF"},
      {"client gone inside a header block", spilled + "--XyZ\r\n", "",
       Error::make("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"),
       "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"},
      {"client gone between parts", spilled + "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nv\r\n--XyZ",
       "", Error::make("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"),
       "multipart: NextPart: read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"},
      {"client gone inside the spilled content", spilled.substr(0, spilled.size() - 40), "",
       Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF), "unexpected EOF"},
      {"query fault after a spill", spilled + "--XyZ--", "a;b", Error(), "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, c.body, c.query);
    r.endError = c.end;
    r.chunk = 16;
    auto res = read(r, lim);
    EXPECT_EQ(res.err.text(), c.text) << c.what;
    EXPECT_TRUE(multipartFiles(dir.path).empty()) << c.what;
  }
}

TEST(FormSpill, TempDirFromLimitsAndCreationFailure) {
  TempDir dir;
  const std::string b = body({file("f", "a", std::string(50, 'q'))});
  FormLimits lim;
  lim.maxMemory = 10;
  {
    lim.tempDir = dir.path.string();
    BodyRequest r(kCT, b);
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << res.err.text();
    const FilePart* fp = res.value.firstFile("f");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(fp->inFile());
    EXPECT_EQ(contentOf(*fp), std::string(50, 'q'));
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
  {
    lim.tempDir = (dir.path / "missing").string();
    BodyRequest r(kCT, b);
    auto res = read(r, lim);
    EXPECT_TRUE(res.err.text().starts_with("open " + (dir.path / "missing").string() + "/multipart-"))
        << res.err.text();
    EXPECT_TRUE(res.err.text().ends_with(": no such file or directory")) << res.err.text();
  }
  EXPECT_TRUE(multipartFiles(dir.path).empty());
}

TEST(FormSpill, LargeFileGoesToDiskInLargeBlocks) {
  TempDir dir;
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 1 << 20;
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  BodyRequest r(kCT, body({file("file", "big.bin", big)}));
  r.chunk = 16384;  // small socket reads
  auto res = read(r, lim);
  ASSERT_FALSE(res.err) << res.err.text();
  const FilePart* fp = res.value.firstFile("file");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(fp->inFile());
  EXPECT_EQ(fp->size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(contentOf(*fp) == big);
  EXPECT_EQ(fp->memory.size(), 0u) << "the in-memory start is released after the spill";
}

// ---- header blocks: charged as they arrive, held once, looked up in constant time ----

// Bytes the C++ heap holds (glibc's own count).
size_t liveHeap() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(FormHeaders, ContinuationLinesAreChargedAsTheyArrive) {
  // Endless folding fails as soon as the block outgrows what is left of the
  // budget, not after the client has sent all of it, whatever the part is.
  FormLimits lim;
  lim.maxTotalMemory = 64 << 10;
  lim.maxFileHeaderLines = 1 << 30;  // here the memory budget is what must stop it
  lim.bufferSize = 4096;
  std::string folds;
  for (int i = 0; i < 4000; ++i) folds += " " + std::string(998, 'f') + "\r\n";  // 4 MB
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"file part", "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\nX-Fold: a\r\n"},
      {"value part", "Content-Disposition: form-data; name=\"v\"\r\nX-Fold: a\r\n"},
      {"unnamed part", "X-Fold: a\r\n"},
      {"the disposition itself", "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, "--XyZ\r\n" + c.head + folds + "\r\nv\r\n--XyZ--\r\n");
    r.chunk = 1000;
    auto res = read(r, lim);
    EXPECT_EQ(res.err.text(), "multipart: message too large") << c.what;
    EXPECT_LT(r.pos, size_t(64 << 10) + 2 * 4096 + 1000) << c.what << ": read on after the budget was spent";
  }
}

TEST(FormHeaders, ContinuationLinesCountAgainstTheLineAllowance) {
  FormLimits lim;
  lim.maxFileHeaderLines = 4;
  P folded = file("f", "a", "1");
  folded.headers.insert(folded.headers.end(), {"X-Fold: one", " two", "\tthree"});  // 4 lines in all
  {
    BodyRequest r(kCT, body({folded}));
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.value.firstFile("f")->header.get("X-Fold"), "one two three");
  }
  P longer = folded;
  longer.headers.push_back(" four");
  BodyRequest r(kCT, body({longer}));
  EXPECT_EQ(read(r, lim).err.text(), "multipart: message too large");
  // Across the form: 3 lines (one of them folded) leave 1 for the next file part.
  P three = file("f", "a", "1");
  three.headers.insert(three.headers.end(), {"X-Fold: one", " two"});
  BodyRequest across(kCT, body({three, file("g", "b", "2"), file("h", "c", "3")}));
  EXPECT_EQ(read(across, lim).err.text(), "multipart: message too large");
}

TEST(FormHeaders, AHeaderBlockIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator is not counted by mallinfo2";
#endif
  // One field of 900,000 bytes against an overall budget of 1 MiB, on one line
  // and folded over 900 lines: at no read may the heap hold more than the
  // budget (with a quarter more for what strings and buffers reserve as they
  // grow) and the read buffer. Copies of the field would need twice that.
  const std::string big(900000, 'v');
  std::string folded = big.substr(0, 1000);
  for (size_t i = 1000; i < big.size(); i += 1000) folded += "\r\n " + big.substr(i, 1000);
  std::string joined = big.substr(0, 1000);
  for (size_t i = 1000; i < big.size(); i += 1000) joined += " " + big.substr(i, 1000);
  for (const auto& [line, want] : {std::pair{big, big}, std::pair{folded, joined}}) {
    FormLimits lim;
    lim.maxTotalMemory = 1 << 20;
    lim.maxFileHeaderLines = 1000;
    lim.bufferSize = 64 << 10;
    P p = file("f", "a", std::string(100000, 'c'));
    p.headers.push_back("X-Big: " + line);
    BodyRequest r(kCT, body({p}));
    r.chunk = 16 << 10;
    const size_t base = liveHeap();
    size_t peak = base;
    r.onRead = [&] { peak = std::max(peak, liveHeap()); };
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.value.firstFile("f")->header.get("X-Big"), want);
    EXPECT_LT(peak - base, size_t(1 << 20) * 5 / 4 + (64 << 10)) << "folded: " << (line != big);
  }
}

TEST(FormHeaders, LongMalformedLinesAreShownCut) {
  // The text goes into the reply and the log line: a line as long as the
  // budget shows its first 4096 bytes and "...".
  const std::string huge(1 << 20, 'x');
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* what;
    std::string head;  // the part's header block, line breaks included
    std::string prefix;
    std::string shown;  // the start of the line that the text shows
  } cases[] = {
      {"no colon", disp + huge + "\r\n", "malformed MIME header: missing colon: ", huge},
      {"bad value byte", disp + "X-A: " + huge + "\x01\r\n", "malformed MIME header line: ", "X-A: " + huge},
      {"bad name", "Bad Name" + huge + ": 1\r\n", "malformed MIME header line: ", "Bad Name" + huge},
      {"blank before the first line", " " + huge + "\r\n", "malformed MIME header initial line: ", " " + huge},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, "--XyZ\r\n" + c.head + "\r\nv\r\n--XyZ--\r\n");
    const std::string t = read(r).err.text();
    const std::string want = c.prefix + c.shown.substr(0, 4096) + "...";
    EXPECT_TRUE(t == want) << c.what << ": " << t.substr(0, 100) << " (" << t.size() << " bytes)";
  }
  // A line that fits is shown whole, without the mark.
  const std::string fits(4096 - 6, 'y');
  BodyRequest r(kCT, "--XyZ\r\nX-A: " + fits + "\x01\r\n\r\nv\r\n--XyZ--\r\n");
  EXPECT_TRUE(read(r).err.text() == "malformed MIME header line: X-A: " + fits + "\x01");
}

TEST(FormHeaders, PartHeaderLookups) {
  http::HeaderMap h;
  h.add("content-TYPE", "text/plain");
  h.add("x-a", "1");
  h.add("X-A", "2");
  const std::string longName = "X-" + std::string(100, 'n');  // held outside the string's own storage
  h.add(longName, "long");
  http::HeaderMap moved = std::move(h);  // a FilePart and its header move into the form's lists
  http::HeaderMap again;
  again = std::move(moved);
  EXPECT_EQ(again.get("Content-Type"), "text/plain");
  EXPECT_EQ(again.get("CONTENT-type"), "text/plain");
  ASSERT_NE(again.values("x-A"), nullptr);
  EXPECT_EQ(*again.values("x-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(again.get(text::toLowerASCII(longName)), "long");
  EXPECT_FALSE(again.has("X-B"));
  EXPECT_EQ(again.get("X-B"), "");
  std::vector<std::string> names;
  for (const auto& f : again.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-A", "X-" + std::string(1, 'N') + std::string(99, 'n')}));
}

TEST(FormHeaders, ManyDistinctNamesCostLinearTime) {
  // 20 value parts and one file part, each with 10,000 header lines of distinct
  // names (value parts' lines do not use up the file parts' allowance). A lookup
  // that walks the part's list per line made this take many seconds of CPU.
  std::string names;
  for (int i = 0; i < 9999; ++i) names += "X-Name-" + std::to_string(100000 + i) + ": v\r\n";
  std::string b;
  for (int part = 0; part < 20; ++part)
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n" + names + "\r\nvalue\r\n";
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n" + names + "\r\nfile\r\n--XyZ--\r\n";
  BodyRequest r(kCT, b);
  const double c0 = threadCPU();
  auto res = read(r);
  const double cpu = threadCPU() - c0;
  ASSERT_FALSE(res.err) << res.err.text();
  const FilePart* fp = res.value.firstFile("f");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->header.fields().size(), 10000u);
  EXPECT_EQ(fp->header.get("x-name-109998"), "v");
  EXPECT_EQ(res.value.values["v"].size(), 20u);
  // A tenth of a second here (half a second under the sanitizers); a minute before.
  EXPECT_LT(cpu, 10.0) << "seconds of CPU for " << b.size() << " bytes";
}

// ---- the process-wide budget for file content in memory ----

TEST(FormSharedMemory, PartsSpillWhenTheProcessBudgetIsSpent) {
  // The budget is charged what a part keeps resident: a heap buffer takes 4 KiB
  // at first and doubles, so 6,000 bytes cost 8 KiB and 3,000 bytes 4 KiB.
  TempDir dir;
  MemoryBudget shared(12 << 10);
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.sharedMemory = &shared;
  lim.bufferSize = 1024;
  BodyRequest ra(kCT, body({file("f", "a", std::string(6000, 'a'))}));
  auto a = read(ra, lim);
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_FALSE(a.value.files["f"][0].inFile());
  EXPECT_EQ(shared.used(), 8 << 10);

  // Another form, while the first holds 8 KiB: 6,000 bytes more do not fit, 3,000 do.
  BodyRequest rb(kCT, body({file("f", "b", std::string(6000, 'b')), file("f", "c", std::string(3000, 'c'))}));
  rb.chunk = 700;
  auto b = read(rb, lim);
  ASSERT_FALSE(b.err) << b.err.text();
  const auto& bs = b.value.files["f"];
  EXPECT_TRUE(bs[0].inFile());
  EXPECT_FALSE(bs[1].inFile());
  EXPECT_EQ(contentOf(bs[0]), std::string(6000, 'b'));
  EXPECT_EQ(contentOf(bs[1]), std::string(3000, 'c'));
  EXPECT_EQ(shared.used(), 12 << 10);

  a = Result<Form>{};
  EXPECT_EQ(shared.used(), 4 << 10) << "the first form's share goes with it";

  // A part that outgrows what is left midway spills and gives back what it took.
  BodyRequest rc(kCT, body({file("f", "d", std::string(20000, 'd'))}));
  rc.chunk = 700;
  int64_t most = 0;
  rc.onRead = [&] { most = std::max(most, shared.used()); };
  auto c = read(rc, lim);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_TRUE(c.value.files["f"][0].inFile());
  EXPECT_EQ(contentOf(c.value.files["f"][0]), std::string(20000, 'd'));
  EXPECT_GT(most, 4 << 10) << "it was in memory before it spilled";
  EXPECT_EQ(shared.used(), 4 << 10);

  b = Result<Form>{};
  c = Result<Form>{};
  EXPECT_EQ(shared.used(), 0);
}

TEST(FormSharedMemory, ChargesWhatALargePartKeepsResident) {
  // From 2 MiB on a part is its own mapping, touched in huge pages: 3 MiB of
  // content are charged 4 MiB, and a budget of 3 MiB sends them to the file.
  TempDir dir;
  const std::string big(3 << 20, 'z');
  for (auto [limit, inFile] : {std::pair{int64_t(4) << 20, false}, std::pair{int64_t(3) << 20, true}}) {
    MemoryBudget shared(limit);
    FormLimits lim;
    lim.tempDir = dir.path.string();
    lim.sharedMemory = &shared;
    BodyRequest r(kCT, body({file("f", "a", big)}));
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << res.err.text();
    const FilePart& fp = res.value.files["f"][0];
    EXPECT_EQ(fp.inFile(), inFile) << limit;
    EXPECT_EQ(shared.used(), inFile ? 0 : 4 << 20) << limit;
    EXPECT_TRUE(contentOf(fp) == big);
  }
}

TEST(FormSharedMemory, ReleasedWhenTheReadFails) {
  TempDir dir;
  MemoryBudget shared(1 << 20);
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.sharedMemory = &shared;
  lim.bufferSize = 1024;
  const std::string kept = body({file("f", "a", std::string(5000, 'a'))});
  struct Case {
    const char* what;
    std::string body;
    std::string query;
  } cases[] = {
      {"cut inside the next part", kept.substr(0, kept.size() - 9) + "\r\n--XyZ\r\nContent-Disposition: form-data; "
                                                                    "name=\"g\"; filename=\"b\"\r\n\r\n" +
                                       std::string(3000, 'b'), ""},
      {"query fault after the body", kept, "a;b"},
  };
  for (const auto& c : cases) {
    BodyRequest r(kCT, c.body, c.query);
    r.chunk = 100;
    size_t most = 0;
    r.onRead = [&] { most = std::max<size_t>(most, static_cast<size_t>(shared.used())); };
    EXPECT_TRUE(read(r, lim).err) << c.what;
    EXPECT_GE(most, 4000u) << c.what << ": the kept part was charged";
    EXPECT_EQ(shared.used(), 0) << c.what;
  }
}

TEST(FormSharedMemory, FormsOnManyThreadsShareOneBudget) {
  // Each thread runs its own io_context, as the service does. The budget must
  // never be overdrawn, every content must come out whole wherever it went,
  // and all of it comes back.
  TempDir dir;
  constexpr int64_t kLimit = 1 << 20;
  MemoryBudget shared(kLimit);
  std::atomic<int64_t> most{0};
  std::atomic<int> failures{0};
  auto worker = [&](int t) {
    FormLimits lim;
    lim.tempDir = dir.path.string();
    lim.sharedMemory = &shared;
    lim.bufferSize = 16 << 10;
    std::vector<Result<Form>> alive;  // a few forms stay alive while more are read
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> contents;
      std::vector<P> parts;
      for (int k = 0; k < 3; ++k) {
        contents.push_back(std::string(static_cast<size_t>((t * 7919 + i * 104729 + k * 31337) % 200000),
                                       static_cast<char>('a' + (t + i + k) % 26)));
        parts.push_back(file("f", "x", contents.back()));
      }
      BodyRequest r(kCT, body(parts));
      r.chunk = 8192;
      r.onRead = [&] {
        int64_t u = shared.used(), m = most.load();
        while (u > m && !most.compare_exchange_weak(m, u)) {
        }
      };
      auto res = read(r, lim);
      if (res.err) {
        ++failures;
        continue;
      }
      const auto& fs = res.value.files["f"];
      for (size_t k = 0; k < contents.size(); ++k)
        if (fs.size() != contents.size() || contentOf(fs[k]) != contents[k]) ++failures;
      alive.push_back(std::move(res));
      if (alive.size() > 3) alive.erase(alive.begin());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), kLimit);
  EXPECT_GT(most.load(), kLimit / 2) << "the budget was in use";
  EXPECT_EQ(shared.used(), 0);
}

// ---- the process-wide budget for names, values and header blocks ----

const std::string kValueDisposition = "Content-Disposition: form-data; name=\"v\"";
const std::string kFileDisposition = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"";

// A long value, a long header line or endless folded lines, each well inside
// the form's own allowance: they are charged to the process as they arrive, and
// past its budget the read stops at once (not at the end of the body) and gives
// back all it took. Read whole from a large buffer and in small pieces.
TEST(FormSharedMemory, ValuesAndHeadersPastTheProcessBudgetAreRefused) {
  constexpr int64_t kLimit = 256 << 10;
  constexpr size_t kLong = 4 << 20;
  std::string folded = "X-Fold: a";
  while (folded.size() < kLong) folded += "\r\n " + std::string(60, 'f');
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a long value", body({value("v", std::string(kLong, 'v'))})},
      {"a long header line of a value part", body({{{kValueDisposition, "X-Long: " + std::string(kLong, 'h')}, "1"}})},
      {"a long header line of a file part", body({{{kFileDisposition, "X-Long: " + std::string(kLong, 'h')}, "1"}})},
      {"endless folded lines", body({{{kFileDisposition, folded}, "1"}})},
  };
  for (const auto& c : cases) {
    for (bool small : {false, true}) {
      MemoryBudget data(kLimit);
      FormLimits lim;
      lim.sharedFormData = &data;
      if (small) lim.bufferSize = 1024;
      BodyRequest r(kCT, c.body);
      if (small) r.chunk = 700;
      auto res = read(r, lim);
      EXPECT_TRUE(res.err.is(errc::tooLarge)) << c.what << small << ": " << res.err.text();
      EXPECT_EQ(res.err.text(), "multipart: the service has no memory left for this form; try again later");
      EXPECT_LT(r.pos, size_t(1) << 20) << c.what << small << ": refused when the budget ran out";
      EXPECT_GE(r.pos, size_t(kLimit / 4)) << c.what << small << ": not before it was in use";
      EXPECT_EQ(data.used(), 0) << c.what << small;
    }
  }
}

TEST(FormSharedMemory, KeptValuesAndFileHeadersStayChargedUntilTheFormGoes) {
  TempDir dir;
  MemoryBudget data(8 << 20);
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.sharedFormData = &data;
  BodyRequest r(kCT, body({value("v", std::string(100 << 10, 'v')),
                           {{kFileDisposition, "X-Pad: " + std::string(50 << 10, 'p')}, "content"}}));
  auto res = read(r, lim);
  ASSERT_FALSE(res.err) << res.err.text();
  // What the form keeps, less the first 16 KiB that a small form may hold uncharged.
  EXPECT_GE(data.used(), (150 << 10) - (16 << 10));
  EXPECT_LT(data.used(), (150 << 10) - (12 << 10));
  res = Result<Form>{};
  EXPECT_EQ(data.used(), 0);

  // A small form fits in that slice: with no form memory at all it still goes
  // through, its file part on disk.
  MemoryBudget none(0);
  lim.sharedFormData = lim.sharedMemory = &none;
  BodyRequest s(kCT, body({value("key", "docs/b.txt"), file("file", "b.txt", "hello")}));
  auto ok = read(s, lim);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.firstValue("key"), "docs/b.txt");
  ASSERT_NE(ok.value.firstFile("file"), nullptr);
  EXPECT_TRUE(ok.value.firstFile("file")->inFile());
  EXPECT_EQ(contentOf(*ok.value.firstFile("file")), "hello");
}

TEST(FormSharedMemory, KeptStringsAreChargedTheRoomTheyHold) {
  // A value or a header value that arrived in many pieces keeps the capacity it
  // grew to, not only its bytes: what stays charged while the form lives covers
  // that capacity (less the 16 KiB a form holds uncharged).
  std::string folded = "X-Fold: a";
  while (folded.size() < (300 << 10)) folded += "\r\n " + std::string(60, 'f');
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a value", body({value("v", std::string(300 << 10, 'v'))})},
      {"a folded header value of a file part", body({{{kFileDisposition, folded}, "1"}})},
      {"a long header line of a file part", body({{{kFileDisposition, "X-Long: " + std::string(300 << 10, 'h')}, "1"}})},
  };
  for (const auto& c : cases) {
    MemoryBudget data(64 << 20);
    FormLimits lim;
    lim.sharedFormData = &data;
    lim.bufferSize = 1024;
    BodyRequest r(kCT, c.body);
    r.chunk = 700;
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << c.what << ": " << res.err.text();
    size_t capacity = 0, size = 0;
    for (const auto& [name, values] : res.value.values)
      for (const auto& v : values) capacity += v.capacity(), size += v.size();
    for (const auto& [name, parts] : res.value.files)
      for (const auto& part : parts)
        for (const auto& field : part.header.fields())
          for (const auto& v : field.values) capacity += v.capacity(), size += v.size();
    ASSERT_GT(capacity, size + (32 << 10)) << c.what << ": the string grew with room to spare";
    EXPECT_GE(data.used() + (16 << 10), static_cast<int64_t>(capacity)) << c.what;
    res = Result<Form>{};
    EXPECT_EQ(data.used(), 0) << c.what;
  }
}

TEST(FormSharedMemory, WhatTheHeapHoldsForAPartIsCharged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator is not counted by mallinfo2";
#endif
  // A part whose name and file name are 1 MiB each, or whose header had 10,000
  // lines: while its content is read, the heap holds no more than the budgets
  // were charged (with the uncharged 16 KiB and some room for small strings). A
  // parsed disposition kept through the content, an uncharged file name, or the
  // header's 10,000 slots kept for the next part would be more.
  const std::string n(1 << 20, 'n'), f(1 << 20, 'f');
  std::vector<std::string> lines = {kValueDisposition};
  for (int i = 0; i < 9999; ++i) lines.push_back("X-" + std::to_string(i) + ": v");
  const struct {
    const char* what;
    std::vector<std::string> header;
  } cases[] = {
      {"a file part", {"Content-Disposition: form-data; name=\"" + n + "\"; filename=\"" + f + "\""}},
      {"a value part", {"Content-Disposition: form-data; name=\"" + n + "\""}},
      {"a value part after 10,000 header lines", lines},
  };
  for (const auto& c : cases) {
    MemoryBudget data(64 << 20), files(64 << 20);
    FormLimits lim;
    lim.sharedFormData = &data;
    lim.sharedMemory = &files;
    BodyRequest r(kCT, body({{c.header, std::string(1 << 20, 'c')}}));
    r.chunk = 64 << 10;
    size_t headerBytes = 0;
    for (const auto& l : c.header) headerBytes += l.size() + 2;
    const size_t base = liveHeap();
    int64_t over = INT64_MIN;  // heap less charge, at its most while the content was read
    r.onRead = [&] {
      if (r.pos > headerBytes + (300 << 10))
        over = std::max(over, static_cast<int64_t>(liveHeap() - base) - data.used() - files.used());
    };
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << c.what << ": " << res.err.text();
    ASSERT_NE(over, INT64_MIN) << c.what;
    EXPECT_LT(over, 128 << 10) << c.what;
    // And once the form is read it is charged for what it keeps, not more.
    const int64_t after = static_cast<int64_t>(liveHeap() - base) - data.used() - files.used();
    EXPECT_GT(after, -(64 << 10)) << c.what;
  }
}

TEST(FormSharedMemory, CopiesOfAFileHeadersNamesAreChargedWhileTheyLive) {
  // 2,000 lines with names of 500 bytes: the block needs some 1.3 MB of the
  // budget, and turning it into the part's header map needs 2 MB more for a
  // moment. 3 MiB is not enough for both; 4 MiB is.
  P p = file("f", "a", "content");
  for (int i = 0; i < 2000; ++i) p.headers.push_back("X-" + std::to_string(10000 + i) + std::string(493, 'n') + ": v");
  for (auto [limit, fits] : {std::pair{int64_t(3) << 20, false}, std::pair{int64_t(4) << 20, true}}) {
    MemoryBudget data(limit);
    FormLimits lim;
    lim.sharedFormData = &data;
    BodyRequest r(kCT, body({p}));
    auto res = read(r, lim);
    if (fits) {
      ASSERT_FALSE(res.err) << res.err.text();
      EXPECT_EQ(res.value.firstFile("f")->header.fields().size(), 2001u);
    } else {
      EXPECT_TRUE(res.err.is(errc::tooLarge)) << limit << ": " << res.err.text();
    }
  }
}

TEST(FormSharedMemory, TheReadBufferIsChargedOrSmall) {
  // The reader's own buffer and its copies of the boundary are form memory too:
  // charged while the form is read, given back after. Without room for them the
  // form is read through a small buffer; only a boundary too long for what is
  // left refuses the form.
  const std::string form = body({value("key", "docs/b.txt"), file("file", "b.txt", std::string(100 << 10, 'c'))});
  for (int64_t limit : {int64_t(8) << 20, int64_t(0)}) {
    MemoryBudget data(limit);
    MemoryBudget files(8 << 20);
    FormLimits lim;
    lim.sharedFormData = &data;
    lim.sharedMemory = &files;
    BodyRequest r(kCT, form);
    int64_t most = 0;
    r.onRead = [&] { most = std::max(most, data.used()); };
    auto res = read(r, lim);
    ASSERT_FALSE(res.err) << limit << ": " << res.err.text();
    EXPECT_EQ(contentOf(*res.value.firstFile("file")), std::string(100 << 10, 'c'));
    if (limit > 0) {
      EXPECT_EQ(r.widest, lim.bufferSize);
      EXPECT_GE(most, static_cast<int64_t>(lim.bufferSize) - (20 << 10)) << "charged while reading";
    } else {
      EXPECT_LE(r.widest, size_t(16) << 10) << "a small buffer when the budget has no room";
    }
    EXPECT_EQ(data.used(), 0) << limit;
  }

  const std::string boundary(200 << 10, 'b');
  const std::string ct = "multipart/form-data; boundary=" + boundary;
  for (auto [limit, fits] : {std::pair{int64_t(8) << 20, true}, std::pair{int64_t(512) << 10, false}}) {
    MemoryBudget data(limit);
    FormLimits lim;
    lim.sharedFormData = &data;
    BodyRequest r(ct, body({value("key", "a")}, boundary));
    int64_t most = 0;
    r.onRead = [&] { most = std::max(most, data.used()); };
    auto res = read(r, lim);
    if (fits) {
      ASSERT_FALSE(res.err) << res.err.text();
      EXPECT_EQ(res.value.firstValue("key"), "a");
      EXPECT_GE(most, int64_t(5) * (200 << 10)) << "the boundary's copies and a buffer of twice it";
    } else {
      EXPECT_TRUE(res.err.is(errc::tooLarge)) << res.err.text();
      EXPECT_EQ(r.pos, 0u) << "refused before reading";
    }
    EXPECT_EQ(data.used(), 0) << limit;
  }
}

// ---- the process-wide spill budget and the free-space reserve ----

TEST(FormSpill, SpilledBytesAreChargedWhileTheFormLives) {
  TempDir dir;
  MemoryBudget spill(100 << 10);
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 1024;
  lim.spill = &spill;
  lim.spillReserve = 0;
  lim.bufferSize = 4096;
  BodyRequest ra(kCT, body({file("f", "a", std::string(60 << 10, 'a'))}));
  auto a = read(ra, lim);
  ASSERT_FALSE(a.err) << a.err.text();
  ASSERT_TRUE(a.value.files["f"][0].inFile());
  EXPECT_EQ(spill.used(), 60 << 10);

  // While the first form holds 60 KiB, another 60 KiB do not fit: refused
  // without the temporary file's path, its share given back.
  const std::string second = body({file("f", "b", std::string(60 << 10, 'b'))});
  BodyRequest rb(kCT, second);
  rb.chunk = 4096;
  auto b = read(rb, lim);
  EXPECT_TRUE(b.err.is(errc::noSpace)) << b.err.text();
  EXPECT_EQ(b.err.text(), "multipart: no space left on device for this upload; try again later");
  EXPECT_LT(rb.pos, rb.body.size()) << "refused before the end of the body";
  EXPECT_EQ(spill.used(), 60 << 10);

  a = Result<Form>{};
  EXPECT_EQ(spill.used(), 0);
  BodyRequest again(kCT, second);
  auto c = read(again, lim);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(contentOf(c.value.files["f"][0]), std::string(60 << 10, 'b'));
}

TEST(FormSpill, NoSpillIntoTheFileSystemsReserve) {
  TempDir dir;
  FormLimits lim;
  lim.tempDir = dir.path.string();
  lim.maxMemory = 1024;
  const std::string spills = body({value("key", "k"), file("f", "a", std::string(8 << 10, 'a'))});
  const std::string stays = body({value("key", "k"), file("f", "a", std::string(512, 'a'))});
  // More than any file system has free: nothing may spill; a form that keeps
  // all in memory does not ask.
  lim.spillReserve = INT64_MAX / 4;
  BodyRequest r(kCT, spills);
  auto res = read(r, lim);
  EXPECT_TRUE(res.err.is(errc::noSpace)) << res.err.text();
  EXPECT_EQ(res.err.text().find(dir.path.string()), std::string::npos) << res.err.text();
  BodyRequest inMemory(kCT, stays);
  EXPECT_FALSE(read(inMemory, lim).err);
  // No reserve, and the default (a twentieth of the file system, at most 256 MiB).
  for (int64_t reserve : {int64_t(0), int64_t(-1)}) {
    lim.spillReserve = reserve;
    BodyRequest ok(kCT, spills);
    auto got = read(ok, lim);
    ASSERT_FALSE(got.err) << reserve << ": " << got.err.text();
    EXPECT_TRUE(got.value.files["f"][0].inFile());
  }
}

// ---- the spill file ----

TEST(FormSpill, TempFileHasNoNameEitherWay) {
  // O_TMPFILE, and the create-then-unlink way for file systems without it.
  for (bool anonymous : {true, false}) {
    TempDir dir;
    auto tf = TempFile::create(dir.path.string(), anonymous);
    ASSERT_FALSE(tf.err) << tf.err.text();
    EXPECT_TRUE(fs::is_empty(dir.path)) << anonymous;
    EXPECT_TRUE(tf.value->path().starts_with(dir.path.string() + "/multipart-")) << tf.value->path();
    struct stat st {};
    ASSERT_EQ(::fstat(tf.value->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << anonymous;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << anonymous;
    EXPECT_EQ(::fcntl(tf.value->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << anonymous;
    ASSERT_FALSE(tf.value->append("hello, "));
    ASSERT_FALSE(tf.value->append("world"));
    char back[32] = {};
    EXPECT_EQ(::pread(tf.value->fd(), back, sizeof back, 0), 12);
    EXPECT_STREQ(back, "hello, world");

    const std::string missing = (dir.path / "missing").string();
    auto bad = TempFile::create(missing, anonymous);
    ASSERT_TRUE(bad.err) << anonymous;
    EXPECT_TRUE(bad.err.text().starts_with("open " + missing + "/multipart-")) << bad.err.text();
    EXPECT_TRUE(bad.err.text().ends_with(": no such file or directory")) << bad.err.text();
  }
}

}  // namespace
}  // namespace bucketdesk::api
