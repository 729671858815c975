/*
 * Turns environment variables into an AppConfig, one table row at a time. A row ties a variable's
 * name to a syntax and an accessor; readSetting switches on the syntax, parses the value and
 * writes it through the accessor, and numbers pass through setNumber whatever the field's integer
 * or duration type. The record is filled as the rows go by, and some defaults are worked out from
 * fields that earlier rows filled, so the rows must be read in table order into the same record.
 * defaultText and the examples in error texts start from a fresh record instead, so that they do
 * not change with the environment.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <string_view>

#include <openssl/rand.h>

#include "main/config.hpp"
#include "storage/aws_variables.hpp"
#include "text/env_trimmed.hpp"
#include "text/text.hpp"

namespace bucketdesk {

namespace {

// The fields, one accessor each: captureless, so that a row stays plain data.
template <class T>
constexpr FieldOf<T> field(T& (*f)(AppConfig&)) {
  // The caller names T and the lambda converts to a plain function pointer. Since the lambda
  // returns a reference of the member's exact type, a row that names the wrong T does not compile.
  return f;
}

// Order matters: BUCKETDESK_SPILL_LIMIT takes its default from the folder that TMPDIR set, and
// BUCKETDESK_SPILL_LISTING_SHARE from the spill limit, so both must stay below what they depend
// on. The compiler does not check that a row's syntax suits its field; a mismatch shows only when
// the row is used, as an exception from std::get or an abort. The values after the meaning are
// positional: note, derived default, least, most, what, example.
const std::vector<Setting> kSettings = {
    {"SERVER_ADDR", Layer::server, Syntax::text, field<std::string>([](AppConfig& c) -> auto& { return c.server.addr; }),
     "TCP address to listen on (host:port; an empty host means all local addresses)"},
    {storage::awsenv::kRegion, Layer::storage, Syntax::required,
     field<std::string>([](AppConfig& c) -> auto& { return c.storage.region; }),
     "region of the bucket; used for signing and the regular endpoint"},
    {"S3_BUCKET", Layer::storage, Syntax::required,
     field<std::string>([](AppConfig& c) -> auto& { return c.storage.bucket; }), "the bucket"},
    {"S3_PREFIX", Layer::storage, Syntax::prefix,
     field<std::string>([](AppConfig& c) -> auto& { return c.storage.prefix; }), "key prefix inside the bucket"},
    {"FRONTEND_ORIGIN", Layer::api, Syntax::text,
     field<std::string>([](AppConfig& c) -> auto& { return c.api.frontendOrigin; }),
     "the one browser origin that CORS admits"},
    // The one reading of AWS_ENDPOINT_URL: storage takes it from here, for S3
    // and as the global endpoint of the credential chain's services.
    {storage::awsenv::kEndpointURL, Layer::storage, Syntax::text,
     field<std::string>([](AppConfig& c) -> auto& { return c.storage.endpointURL; }), "custom S3 endpoint"},
    {storage::awsenv::kUsePathStyle, Layer::storage, Syntax::flag,
     field<bool>([](AppConfig& c) -> auto& { return c.storage.usePathStyle; }),
     "name the bucket in the URL path instead of the host name"},
    {"AWS_*", Layer::storage, Syntax::awsChain, {},
     "the standard AWS settings (profile, static keys, shared files, credential sources, endpoints, retries, "
     "checksums, CA bundle) and the proxy variables"},
    {"TMPDIR", Layer::api, Syntax::path, field<std::string>([](AppConfig& c) -> auto& { return c.api.tempDir; }),
     "folder for the temporary files of uploads and long listings"},
    {"BUCKETDESK_ALLOWED_HOSTS", Layer::api, Syntax::names,
     field<std::vector<std::string>>([](AppConfig& c) -> auto& { return c.api.allowedHosts; }),
     "further host names that a browser may reach the service by"},
    {"BUCKETDESK_FORM_MEMORY", Layer::api, Syntax::bytes,
     field<int64_t>([](AppConfig& c) -> auto& { return c.api.formMemory; }),
     "bytes of form data that all uploads in progress together may keep in memory"},
    {"BUCKETDESK_UPLOAD_SECRET", Layer::api, Syntax::secret,
     field<std::string>([](AppConfig& c) -> auto& { return c.api.uploadSecret; }),
     "key of the HMAC that seals resumable upload ids", {}, nullptr, 16},
    {"BUCKETDESK_SPILL_LIMIT", Layer::api, Syntax::bytes,
     field<int64_t>([](AppConfig& c) -> auto& { return c.api.spillLimit; }),
     "bytes that temporary files may hold together",
     "half the free space of `TMPDIR`'s file system at start-up, at most {}",
     [](const AppConfig& c) { return defaultSpillLimit(c.api.tempDir); }},
    {"BUCKETDESK_SPILL_LISTING_SHARE", Layer::api, Syntax::bytes,
     field<int64_t>([](AppConfig& c) -> auto& { return c.api.spillListingShare; }),
     "of the spill limit, the bytes that uploads may not take", "a quarter of `BUCKETDESK_SPILL_LIMIT`",
     [](const AppConfig& c) { return c.api.spillLimit / 4; }, 0, 0, {}, int64_t(1) << 30},
    {"BUCKETDESK_LIST_CONCURRENCY", Layer::api, Syntax::whole,
     field<int>([](AppConfig& c) -> auto& { return c.api.listConcurrency; }),
     "listings that may read the store and build their reply at once", {}, nullptr, 1, 100000,
     "how many listings may run at once"},
    {"BUCKETDESK_ARCHIVE_CONCURRENCY", Layer::api, Syntax::whole,
     field<int>([](AppConfig& c) -> auto& { return c.api.archiveConcurrency; }),
     "archives written at once across the process", {}, nullptr, 1, 100000, "how many archives may be written at once"},
    {"BUCKETDESK_HEADER_MEMORY", Layer::server, Syntax::bytes,
     field<size_t>([](AppConfig& c) -> auto& { return c.server.headerMemory; }),
     "bytes that connections still receiving a request header may hold together beyond their first 16 KiB each"},
    // Unset: no signal is caught.
    {"BUCKETDESK_DRAIN_SECONDS", Layer::server, Syntax::whole,
     field<std::optional<std::chrono::seconds>>([](AppConfig& c) -> auto& { return c.server.drain; }),
     "seconds that requests in flight may take to finish after SIGTERM", {}, nullptr, 0, 86400,
     "how long requests in flight may take to finish after SIGTERM", 30},
    {"BUCKETDESK_TEST_UPLOAD_DEADLINE_MS", Layer::api, Syntax::testAid,
     field<std::chrono::milliseconds>([](AppConfig& c) -> auto& { return c.api.uploadDeadline; }),
     "milliseconds of an upload's deadline", {}, nullptr, 1},
    {"BUCKETDESK_TEST_LIST_SEND_STALL_MS", Layer::api, Syntax::testAid,
     field<std::chrono::milliseconds>([](AppConfig& c) -> auto& { return c.api.listSendStall; }),
     "milliseconds a client has to take each piece of a listing's reply", {}, nullptr, 1},
    {"BUCKETDESK_TEST_ARCHIVE_WAIT_MS", Layer::api, Syntax::testAid,
     field<std::chrono::milliseconds>([](AppConfig& c) -> auto& { return c.api.archiveWait; }),
     "milliseconds an archive waits for a place", {}, nullptr, 1},
    {"BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS", Layer::api, Syntax::testAid,
     field<std::chrono::milliseconds>([](AppConfig& c) -> auto& { return c.api.archiveSendStall; }),
     "milliseconds a client has to take each piece of an archive", {}, nullptr, 1},
    // From 5 MiB, the store's smallest part.
    {"BUCKETDESK_TEST_COPY_SWITCH_BYTES", Layer::api, Syntax::testAid,
     field<int64_t>([](AppConfig& c) -> auto& { return c.api.copySwitchPoint; }),
     "size above which a move copies an object in parts", {}, nullptr, int64_t(5) << 20},
    {"BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY", Layer::api, Syntax::testAid,
     field<int64_t>([](AppConfig& c) -> auto& { return c.api.archiveCentralMemory; }),
     "bytes of an archive's central directory kept in memory", {}, nullptr, 1},
};

// Decimal digits only, from least to most.
Result<int64_t> parseWhole(std::string_view s, int64_t least, int64_t most) {
  int64_t n = 0;
  const std::string range = "out of range [" + std::to_string(least) + "," + std::to_string(most) + "]";
  // The bound is checked after each digit, so n is at most `most` before it is multiplied and
  // cannot overflow while most * 10 + 9 fits in 64 bits. With most at 100000, "250000" grows to
  // 25000, then 250000, and is refused there. A sign counts as a non-digit, so "-1" is not a whole
  // number.
  for (char c : s) {
    if (c < '0' || c > '9') return {0, Error::make("not a whole number")};
    n = n * 10 + (c - '0');
    if (n > most) return {0, Error::make(range)};
  }
  // The lower bound has to wait for the last digit, since the first digits of a good number may be
  // below it. The empty string needs its own test: it leaves n at 0, which a range starting at 0
  // would accept.
  if (s.empty() || n < least) return {0, Error::make(range)};
  return {n, {}};
}

// The integer fields, whatever their type.
int64_t numberOf(const Field& f, AppConfig& cfg) {
  // An unset duration counts as 0 here, so the result cannot tell it from a duration of zero
  // seconds. Text and list fields abort, as a row without a field does.
  return std::visit(
      [&](auto get) -> int64_t {
        using F = decltype(get);
        if constexpr (std::is_same_v<F, std::monostate>) std::abort();  // a row whose syntax does not fit its field
        else if constexpr (std::is_same_v<F, FieldOf<std::chrono::milliseconds>>) return get(cfg).count();
        else if constexpr (std::is_same_v<F, FieldOf<std::optional<std::chrono::seconds>>>)
          return get(cfg) ? get(cfg)->count() : 0;
        else if constexpr (std::is_integral_v<std::remove_reference_t<decltype(get(cfg))>>) return int64_t(get(cfg));
        else std::abort();
      },
      f);
}

// The counterpart of numberOf. Writing to an optional duration sets it even for 0, so a drain of 0
// seconds stays distinct from an unset one. The cast to a narrower type is unchecked: the row's
// range must fit the field, as 100000 does for the int fields.
void setNumber(const Field& f, AppConfig& cfg, int64_t n) {
  std::visit(
      [&](auto get) {
        using F = decltype(get);
        if constexpr (std::is_same_v<F, std::monostate>) std::abort();
        else if constexpr (std::is_same_v<F, FieldOf<std::chrono::milliseconds>>)
          get(cfg) = std::chrono::milliseconds(n);
        else if constexpr (std::is_same_v<F, FieldOf<std::optional<std::chrono::seconds>>>)
          get(cfg) = std::chrono::seconds(n);
        else if constexpr (std::is_integral_v<std::remove_reference_t<decltype(get(cfg))>>)
          get(cfg) = static_cast<std::remove_reference_t<decltype(get(cfg))>>(n);
        else std::abort();
      },
      f);
}

// Gives a reference into cfg, so assigning to the result fills the record. std::get throws when
// the row's field is not a string.
std::string& textOf(const Setting& s, AppConfig& cfg) { return std::get<FieldOf<std::string>>(s.field)(cfg); }

// The example of a fatal text: the row's, else the field's default.
int64_t exampleOf(const Setting& s) {
  // A fresh record, because the one being filled may already hold values from the environment. A
  // row needs its own example where the field's default would make a poor one: an unset drain
  // would be shown as 0, so that row gives 30.
  AppConfig d;
  return s.example ? s.example : numberOf(s.field, d);
}

// The text repeats the raw value, which is why the secret's case words its own error without it.
// For BUCKETDESK_DRAIN_SECONDS set to x, the reason is "not a whole number" and the advice ends in
// "such as 30".
Error badValue(const Setting& s, const std::string& raw, const Error& why, const std::string& give) {
  return Error::make(std::string(s.name) + " " + text::quote(raw) + ": " + why.text() + " (give " + give + ")");
}

}  // namespace

const std::vector<Setting>& settings() { return kSettings; }

std::string formatBytes(int64_t n) {
  // The largest unit that divides n exactly wins, so nothing is rounded: 1610612736 is one and a
  // half GiB and becomes 1536MiB, while 1536 stays as it is. Without the test for n > 0, zero
  // would divide evenly and come out as 0GiB.
  for (auto [shift, unit] : {std::pair{30, "GiB"}, std::pair{20, "MiB"}, std::pair{10, "KiB"}})
    if (n > 0 && n % (int64_t(1) << shift) == 0) return std::to_string(n >> shift) + unit;
  return std::to_string(n);
}

std::string defaultText(const Setting& s) {
  // These two are answered before the field is looked at, since its value in a default record is
  // not what the service would run with.
  if (s.syntax == Syntax::required) return "required";
  if (s.syntax == Syntax::secret) return "random";
  AppConfig d;
  std::string value = std::visit(
      [&](auto get) -> std::string {
        using F = decltype(get);
        // The AWS_* row has no field and no note, so its default text is empty.
        if constexpr (std::is_same_v<F, std::monostate>) return "";
        else {
          const auto& v = get(d);
          using T = std::remove_cvref_t<decltype(v)>;
          // The type of the field picks the form, not the row's syntax. int is tested before the
          // final branch so that a count of 1024 shows as 1024 rather than 1KiB; int64_t and
          // size_t fall through to the byte form.
          if constexpr (std::is_same_v<T, std::string>) return v.empty() ? "empty" : "`" + v + "`";
          else if constexpr (std::is_same_v<T, bool>) return v ? "`true`" : "`false`";
          else if constexpr (std::is_same_v<T, int>) return "`" + std::to_string(v) + "`";
          else if constexpr (std::is_same_v<T, std::chrono::milliseconds>) return "`" + std::to_string(v.count()) + "`";
          else if constexpr (std::is_same_v<T, std::optional<std::chrono::seconds>>)
            return v ? "`" + std::to_string(v->count()) + "`" : "unset";
          else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            std::string all;
            for (const auto& one : v) all += (all.empty() ? "" : ",") + one;
            return v.empty() ? "empty" : "`" + all + "`";
          }
          else return "`" + formatBytes(int64_t(v)) + "`";  // the byte counts
        }
      },
      s.field);
  if (s.defaultNote.empty()) return value;
  std::string note(s.defaultNote);
  // The value brings its own backticks, so a note leaves its braces bare. Only the first pair is
  // replaced, and a note without one is returned unchanged.
  if (size_t at = note.find("{}"); at != std::string::npos) note.replace(at, 2, value);
  return note;
}

Error readSetting(const Setting& s, const text::EnvLookup& env, AppConfig& cfg) {
  // The lookups take a C string, and a string_view does not promise a terminating zero, so the
  // name is copied.
  const std::string name(s.name);
  switch (s.syntax) {
    case Syntax::text:
      // The field's present value serves as the fallback, which keeps the default in the options
      // record and out of this code.
      textOf(s, cfg) = envOrDefault(env, name.c_str(), textOf(s, cfg));
      return {};
    case Syntax::required:
      textOf(s, cfg) = text::envTrimmed(env, name.c_str());
      if (textOf(s, cfg).empty()) return Error::make(name + " is required");
      return {};
    case Syntax::prefix: {
      // Trim first, then strip slashes; white space laid bare by the strip stays.
      const std::string raw = text::envTrimmed(env, name.c_str());
      // v is a view into raw, so it is copied into the field before raw goes. " //team/docs/ "
      // gives team/docs with the inner slash kept, and "/" alone gives an empty prefix.
      std::string_view v = raw;
      while (!v.empty() && v.front() == '/') v.remove_prefix(1);
      while (!v.empty() && v.back() == '/') v.remove_suffix(1);
      textOf(s, cfg) = std::string(v);
      return {};
    }
    case Syntax::flag:
      // Assigned whether or not the variable is set: unset, "1" and "yes" all give false.
      std::get<FieldOf<bool>>(s.field)(cfg) = text::iequalsASCII(text::envTrimmed(env, name.c_str()), "true");
      return {};
    case Syntax::path:
      if (auto v = env(name.c_str()); v && !v->empty()) textOf(s, cfg) = *v;
      return {};
    case Syntax::names: {
      auto& names = std::get<FieldOf<std::vector<std::string>>>(s.field)(cfg);
      const std::string raw = text::envTrimmed(env, name.c_str());
      std::string_view rest = raw;
      // Traced with "a, ,b": the first pass adds a, the second finds only a blank and drops it,
      // and the third finds no comma, so std::min turns npos into the length and b is the whole
      // rest. The second std::min keeps remove_prefix from going past the end, which would be
      // undefined.
      while (!rest.empty()) {
        const size_t comma = std::min(rest.find(','), rest.size());
        if (auto one = text::trimSpace(rest.substr(0, comma)); !one.empty()) names.emplace_back(one);
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
      return {};
    }
    case Syntax::bytes: {
      const std::string raw = text::envTrimmed(env, name.c_str());
      if (raw.empty()) {
        // Derived from cfg as filled so far: with a spill limit of 4 GiB already read, an unset
        // listing share becomes 1 GiB. Rows without such a function keep the field's value.
        if (s.defaultFrom) setNumber(s.field, cfg, s.defaultFrom(cfg));
        return {};
      }
      Result<int64_t> n = parseByteSize(raw);
      if (!n.err) {
        setNumber(s.field, cfg, n.value);
        return {};
      }
      // The same number is given plain and with its unit, as in 1073741824 or 1GiB for the listing
      // share.
      const int64_t ex = exampleOf(s);
      return badValue(s, raw, n.err, "bytes, such as " + std::to_string(ex) + " or " + formatBytes(ex));
    }
    case Syntax::whole: {
      const std::string raw = text::envTrimmed(env, name.c_str());
      // Must come before the parse, which would refuse an empty string as out of range.
      if (raw.empty()) return {};
      Result<int64_t> n = parseWhole(raw, s.least, s.most);
      if (!n.err) {
        setNumber(s.field, cfg, n.value);
        return {};
      }
      return badValue(s, raw, n.err, std::string(s.what) + ", such as " + std::to_string(exampleOf(s)));
    }
    case Syntax::secret: {
      std::string& secret = textOf(s, cfg);
      secret = text::envTrimmed(env, name.c_str());
      if (!secret.empty()) {
        // The length is counted in bytes after trimming, and the text states the minimum without
        // showing the value.
        if (int64_t(secret.size()) < s.least)
          return Error::make(name + " is too short: give at least " + std::to_string(s.least) + " bytes");
        return {};
      }
      // Unset: uploads resume only against this process. Nothing is logged about it.
      unsigned char random[32];
      // RAND_bytes returns 1 only on success. Any other result ends in an error, because the
      // buffer could not then be used as a key.
      if (RAND_bytes(random, sizeof random) != 1)
        return Error::make(name + " is unset and no random secret could be drawn");
      // The length is passed explicitly because random bytes may include a zero, which would
      // otherwise cut the secret short.
      secret.assign(reinterpret_cast<const char*>(random), sizeof random);
      return {};
    }
    case Syntax::awsChain:
      // The row's name is only a label and is not looked up; storage gets the lookup itself.
      cfg.storage.env = env;
      return {};
    case Syntax::testAid: {
      auto v = env(name.c_str());
      if (!v) return {};
      const char* str = v->c_str();
      char* end = nullptr;
      const long long n = std::strtoll(str, &end, 10);
      // The text must hold at least one digit and nothing after the number. The upper bound is the
      // field's current value, still the default when the row is read once, so the limit can only
      // be lowered: with a default of 1000, 999 is taken and 1000 ignored. A number too large for
      // strtoll comes back as the largest long long and fails that same test. Rejected values are
      // ignored without an error.
      if (end != str && *end == '\0' && n >= s.least && n < numberOf(s.field, cfg)) setNumber(s.field, cfg, n);
      return {};
    }
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here.
  return {};
}

}  // namespace bucketdesk
