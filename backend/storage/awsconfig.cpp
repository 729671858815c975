#include "storage/awsconfig.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "storage/creds_chain.hpp"
#include "text/line_break.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;

std::string trimmedSetting(const text::EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? std::string(text::trimSpace(*v)) : std::string();
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  using R = Result<std::optional<std::string>>;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return R{std::nullopt, Error()};
    return R{std::nullopt, Error::make(fmt::format("failed to read shared file {}: {}", path, std::strerror(e)))};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return R{ss.str(), Error()};
}

namespace {

// The shared files' own trim: blanks, tabs and carriage returns only.
std::string trimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string homeDir(const text::EnvLookup& env) {
  auto h = env("HOME");
  return h ? *h : std::string();
}

Error checkCABundle(const std::string& path) {
  auto r = readFileIfExists(path);
  if (!r.ok()) return Error::make(fmt::format("failed to load custom CA bundle PEM file: {}", r.err.text()));
  if (!r.value) return Error::make(fmt::format("failed to load custom CA bundle PEM file: open {}: no such file or directory", path));
  BIO* bio = BIO_new_mem_buf(r.value->data(), static_cast<int>(r.value->size()));
  int certs = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certs;
    X509_free(x);
  }
  BIO_free(bio);
  if (certs == 0)
    return Error::make(fmt::format("failed to load custom CA bundle PEM file: no certificates in {}", path));
  return Error();
}

Result<ChecksumWhen> parseChecksumWhen(const char* name, const std::string& v) {
  if (text::iequalsASCII(v, "when_supported")) return {ChecksumWhen::supported, Error()};
  if (text::iequalsASCII(v, "when_required")) return {ChecksumWhen::required, Error()};
  return {ChecksumWhen::supported,
          Error::make(fmt::format("invalid value for {}, {}, must be when_supported or when_required", name, v))};
}

}  // namespace

std::optional<std::string> SharedFiles::value(const std::string& profile, const std::string& key) const {
  if (auto it = credentials.find(profile); it != credentials.end())
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  if (auto it = config.find(profile); it != config.end())
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  return std::nullopt;
}

std::map<std::string, ProfileValues> parseSharedFile(std::string_view textIn, bool configStyle) {
  std::map<std::string, ProfileValues> out;
  ProfileValues* cur = nullptr;
  std::string nestedParent;
  size_t pos = 0;
  while (pos <= textIn.size()) {
    size_t nl = textIn.find('\n', pos);
    std::string_view raw = textIn.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? textIn.size() + 1 : nl + 1;
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string line = trimBlanks(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      nestedParent.clear();
      auto close = line.find(']');
      if (close == std::string::npos) {
        cur = nullptr;
        continue;
      }
      std::string name = trimBlanks(std::string_view(line).substr(1, close - 1));
      if (configStyle) {
        if (name.rfind("profile ", 0) == 0 || name.rfind("profile\t", 0) == 0) {
          name = trimBlanks(std::string_view(name).substr(8));
        } else if (name != "default") {
          cur = nullptr;  // sso-session, services and other non-profile sections
          continue;
        }
      }
      cur = &out[name];
      continue;
    }
    if (!cur) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::toLowerASCII(trimBlanks(std::string_view(line).substr(0, eq)));
    std::string val = trimBlanks(std::string_view(line).substr(eq + 1));
    if (indented && !nestedParent.empty()) {
      (*cur)[nestedParent + "." + key] = val;
      continue;
    }
    nestedParent = val.empty() ? key : std::string();
    if (!val.empty()) (*cur)[key] = val;
  }
  return out;
}

Result<SharedFiles> loadSharedFiles(const text::EnvLookup& env) {
  SharedFiles f;
  std::string home = homeDir(env);
  f.configPath = trimmedSetting(env, "AWS_CONFIG_FILE");
  if (f.configPath.empty()) f.configPath = home + "/.aws/config";
  f.credentialsPath = trimmedSetting(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (f.credentialsPath.empty()) f.credentialsPath = home + "/.aws/credentials";
  auto c = readFileIfExists(f.configPath);
  if (!c.ok()) return {{}, c.err};
  if (c.value) f.config = parseSharedFile(*c.value, true);
  auto k = readFileIfExists(f.credentialsPath);
  if (!k.ok()) return {{}, k.err};
  if (k.value) f.credentials = parseSharedFile(*k.value, false);
  return {std::move(f), Error()};
}

Error checkCredentials(const Credentials& c) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"access key id", &c.accessKeyId}, {"secret access key", &c.secretAccessKey}, {"session token", &c.sessionToken}};
  for (const auto& [name, value] : fields)
    if (text::hasLineBreakOrNul(*value))
      return Error::make(fmt::format("credentials from {}: the {} holds a line break or NUL byte, refused",
                                     c.source.empty() ? "static settings" : c.source, name));
  return Error();
}

net::awaitable<Result<Credentials>> StaticProvider::retrieve(const Context&) {
  co_return Result<Credentials>{creds_, Error()};
}

net::awaitable<Result<Credentials>> EnvProvider::retrieve(const Context&) {
  Credentials c;
  c.accessKeyId = env_("AWS_ACCESS_KEY_ID").value_or("");
  c.secretAccessKey = env_("AWS_SECRET_ACCESS_KEY").value_or("");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    co_return Result<Credentials>{{}, Error::make("AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set")};
  c.sessionToken = env_("AWS_SESSION_TOKEN").value_or("");
  c.source = "EnvConfigCredentials";
  co_return Result<Credentials>{std::move(c), Error()};
}

net::awaitable<Result<Credentials>> ChainProvider::retrieve(const Context& ctx) {
  std::string tried;
  for (auto& s : sources_) {
    if (ctx.done()) co_return Result<Credentials>{{}, ctx.err()};
    auto r = co_await s.provider->retrieve(ctx);
    if (r.ok()) co_return r;
    if (ctx.done()) co_return Result<Credentials>{{}, ctx.err()};
    if (!tried.empty()) tried += "; ";
    tried += s.name + ": " + r.err.text();
  }
  co_return Result<Credentials>{{}, Error::make("no valid credential sources found, tried " + tried)};
}

struct CachingProvider::Flight {
  std::mutex mu;
  bool done = false;
  Result<Credentials> result;
  struct Waiter {
    net::any_io_executor ex;
    std::shared_ptr<net::steady_timer> timer;
  };
  std::vector<Waiter> waiters;
};

net::awaitable<Result<Credentials>> CachingProvider::retrieve(const Context& ctx) {
  using R = Result<Credentials>;
  auto now = std::chrono::system_clock::now();
  std::shared_ptr<Flight> f;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (cached_ && (!cached_->expires || *cached_->expires - window_ > now)) co_return R{*cached_, Error()};
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      start = true;
    }
    f = flight_;
  }
  auto ex = co_await net::this_coro::executor;
  if (start) {
    // Detached from the asking request: a request that goes away does not
    // fail the refresh for the others waiting on it.
    net::co_spawn(
        ex,
        [self = shared_from_this(), this, f]() -> net::awaitable<void> {
          auto r = co_await inner_->retrieve(Context());
          // Every source ends here, so every set is checked once, before any
          // signing; a bad set is a credential failure like any other.
          if (r.ok())
            if (Error e = checkCredentials(r.value)) r = R{{}, e};
          std::vector<Flight::Waiter> ws;
          {
            std::lock_guard lk(mu_);
            if (r.ok()) {
              cached_ = r.value;
            } else if (cached_ && (!cached_->expires || *cached_->expires > std::chrono::system_clock::now())) {
              r = R{*cached_, Error()};  // the old set is still good for a while
            }
            flight_.reset();
          }
          {
            std::lock_guard lk(f->mu);
            f->done = true;
            f->result = r;
            ws = std::move(f->waiters);
          }
          // Each waiter's timer is woken, and its last reference here dropped,
          // on the waiter's own thread: timers are not safe across threads.
          for (auto& w : ws) net::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
        },
        net::detached);
  }
  auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  {
    std::lock_guard lk(f->mu);
    if (f->done) co_return f->result;
    f->waiters.push_back({ex, timer});
  }
  {
    auto reg = ctx.onDone([t = timer.get()] { t->cancel(); });
    if (!ctx.done()) co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  }
  std::lock_guard lk(f->mu);
  if (f->done) co_return f->result;
  // Given up (the context ended): leave nothing behind for the refresher to touch.
  std::erase_if(f->waiters, [&](const Flight::Waiter& w) { return w.timer == timer; });
  co_return R{{}, ctx.err() ? ctx.err() : Error::make("credential refresh interrupted")};
}

Result<AWSConfig> loadAWSConfig(const LoadOptions& opts, const text::EnvLookup& env) {
  using R = Result<AWSConfig>;
  AWSConfig cfg;
  auto files = loadSharedFiles(env);
  if (!files.ok()) return R{{}, files.err};
  auto shared = std::make_shared<const SharedFiles>(std::move(files.value));
  auto sectionsRead = loadConfigSections(shared->configPath);
  if (!sectionsRead.ok()) return R{{}, sectionsRead.err};
  auto sections = std::make_shared<const ConfigSections>(std::move(sectionsRead.value));

  std::string profile = trimmedSetting(env, "AWS_PROFILE");
  if (!profile.empty() && !shared->hasProfile(profile))
    return R{{}, Error::make(fmt::format("failed to get shared config profile, {}", profile))};
  cfg.profile = profile.empty() ? "default" : profile;
  auto setting = [&](const char* envName, const char* key) -> std::string {
    std::string v = trimmedSetting(env, envName);
    if (v.empty() && key) v = shared->value(cfg.profile, key).value_or("");
    return v;
  };

  cfg.region = opts.region;
  if (cfg.region.empty()) cfg.region = setting("AWS_REGION", "region");

  ChainInputs in{env, shared, sections, cfg.region, {}, opts.endpointURL};
  // AWS_ENDPOINT_URL_S3, the profile's services section, AWS_ENDPOINT_URL, endpoint_url.
  auto s3Endpoint = serviceEndpoint(in, cfg.profile, "S3", "s3", "");
  if (!s3Endpoint.ok()) return R{{}, s3Endpoint.err};
  cfg.s3EndpointURL = s3Endpoint.value;

  if (std::string v = setting("AWS_RETRY_MODE", "retry_mode"); !v.empty()) {
    std::string mode = text::toLowerASCII(v);
    if (mode != "standard" && mode != "adaptive" && mode != "legacy")
      return R{{}, Error::make(fmt::format("invalid value for retry_mode (AWS_RETRY_MODE), {}, must be standard, adaptive or legacy", v))};
    cfg.retryMode = mode;
  }

  auto proxy = http::proxySettingsFromEnv(env);
  if (!proxy.ok()) return R{{}, proxy.err};
  cfg.proxy = std::make_shared<const http::ProxySettings>(std::move(proxy.value));

  if (std::string v = setting("AWS_MAX_ATTEMPTS", "max_attempts"); !v.empty()) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > 100)
      return R{{}, Error::make(fmt::format("invalid value for max_attempts (AWS_MAX_ATTEMPTS), {}, need an integer from 1 to 100", v))};
    cfg.maxAttempts = static_cast<int>(n);
  }

  cfg.caBundle = setting("AWS_CA_BUNDLE", "ca_bundle");
  if (!cfg.caBundle.empty())
    if (Error e = checkCABundle(cfg.caBundle)) return R{{}, e};

  if (std::string v = setting("AWS_REQUEST_CHECKSUM_CALCULATION", "request_checksum_calculation"); !v.empty()) {
    auto w = parseChecksumWhen("request_checksum_calculation", v);
    if (!w.ok()) return R{{}, w.err};
    cfg.requestChecksum = w.value;
  }
  if (std::string v = setting("AWS_RESPONSE_CHECKSUM_VALIDATION", "response_checksum_validation"); !v.empty()) {
    auto w = parseChecksumWhen("response_checksum_validation", v);
    if (!w.ok()) return R{{}, w.err};
    cfg.responseChecksum = w.value;
  }

  // The chain is built (and its settings checked) even when static keys make it unused.
  in.http = makeCredsHTTP(cfg.caBundle, cfg.proxy);
  auto chain = buildStandardChain(in);
  if (!chain.ok()) return R{{}, chain.err};
  std::shared_ptr<CredentialsProvider> inner;
  if (opts.staticCredentials)
    inner = std::make_shared<StaticProvider>(*opts.staticCredentials);
  else
    inner = chain.value;
  cfg.credentials = std::make_shared<CachingProvider>(std::move(inner));
  return R{std::move(cfg), Error()};
}

}  // namespace bucketdesk::storage
