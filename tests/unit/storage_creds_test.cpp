// The credential sources against loopback fakes of their endpoints, the order
// of the chain, the settings that fail the load, the chain as the AWS
// configuration loads it, and the cache under concurrency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "storage/aws_variables.hpp"
#include "storage/awsconfig.hpp"
#include "storage/creds/caching.hpp"
#include "storage/creds/chain.hpp"
#include "storage/creds/environment.hpp"
#include "storage/creds/fetch.hpp"
#include "storage/creds/metadata.hpp"
#include "storage/creds/process.hpp"
#include "storage/creds/sso.hpp"
#include "storage/creds/static.hpp"
#include "storage/creds/sts.hpp"
#include "storage/shared_files.hpp"
#include "storage/sigv4.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

using namespace bucketdesk;
using namespace bucketdesk::storage;
using bucketdesk::testing::Answer;
using bucketdesk::testing::envOf;
using bucketdesk::testing::LoopbackServer;
using bucketdesk::testing::runTest;
using bucketdesk::testing::Seen;
using bucketdesk::testing::TempDir;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Drives the credential providers from their settings to the credentials they return. A typical
// test writes shared files into a temporary directory, describes the environment as a map, starts
// a loopback fake on an io_context and retrieves through the provider on that same context. It
// then checks the returned set, the requests the fake recorded in `seen`, or the error text. The
// cache tests at the end use counting providers in place of fakes and run one io_context per
// thread. The two constants are markers planted in files and replies, so that expectNoSecret can
// search error texts for them.
constexpr const char* kSecret = "SECRETsecretSECRET";
constexpr const char* kToken = "TOKENtokenTOKEN";

// The limits are cut down so that a provider facing a silent endpoint fails quickly. The two
// values also differ on purpose for SilentEndpointsAreBoundedInTime: its ceiling of 1500 ms lies
// between them, so a source that waited for the web limit of 2000 ms would miss it. Keep that
// order when changing either number.
CredsHTTP testHTTP() {
  CredsHTTP h = makeCredsHTTP("");
  h.webTimeout = std::chrono::milliseconds(2000);
  h.localTimeout = std::chrono::milliseconds(500);
  return h;
}

// Runs the retrieval on the caller's io_context, because the loopback fake lives there too: one
// run drives both the provider's request and the fake's answer. Passing a different context would
// leave the fake unserved. The coroutine writes its outcome into `r` by reference, so the result
// is read after runTest has come back.
Result<Credentials> retrieveOn(net::io_context& io, CredentialsProvider& p) {
  Result<Credentials> r;
  runTest(io, [&]() -> net::awaitable<void> { r = co_await p.retrieve(Context()); });
  return r;
}

// The same on an io_context of its own.
Result<Credentials> retrieve(CredentialsProvider& p) {
  net::io_context io;
  return retrieveOn(io, p);
}

// Builds the XML that STS sends, with the action name wrapped around the credentials as
// ActionResponse and ActionResult. The id is a parameter, so that a test can tell from the access
// key id which fake answered. The expiry in 2099 keeps the set valid for the life of the test.
std::string stsReply(const std::string& action, const std::string& id) {
  return "<" + action + "Response><" + action + "Result><Credentials><AccessKeyId>" + id +
         "</AccessKeyId><SecretAccessKey>" + kSecret + "</SecretAccessKey><SessionToken>" + kToken +
         "</SessionToken><Expiration>2099-01-02T03:04:05Z</Expiration></Credentials></" + action + "Result></" +
         action + "Response>";
}

// Splits a form body at `&` and then at the first `=`, without undoing percent-encoding, so
// expected values have to be written in their encoded form. For "a=1&b" the first round stores a →
// "1" and moves to position 4, the second finds no further `&` and stores b → "". A repeated name
// keeps its last value.
std::map<std::string, std::string> formOf(const std::string& body) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    std::string kv = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = kv.find('=');
    // When there is no `=`, substr(0, npos) yields the whole piece as the name and the value is
    // set to empty, so a bare name still shows up in the map.
    m[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = amp == std::string::npos ? body.size() : amp + 1;
  }
  return m;
}

// Checks for the two markers and nothing else, so a test has to plant kSecret or kToken in its
// input for this to prove something. Using EXPECT lets the caller go on and report its other
// mismatches as well.
void expectNoSecret(const Error& e) {
  EXPECT_EQ(e.text().find(kSecret), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find(kToken), std::string::npos) << e.text();
}

// Loads the chain for `env` (files from AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE).
std::shared_ptr<ChainProvider> chainFor(const text::EnvLookup& env, Error* err = nullptr) {
  // A failure here is reported with EXPECT because gtest's ASSERT macros return without a value,
  // which does not compile in a function that returns a pointer. The region "eu-west-1" given
  // below is the loader's region that the signing test looks for in the credential scope. The
  // result is null when the chain could not be built, with the reason copied to `err` if the
  // caller asked for it.
  auto files = loadSharedFiles(env);
  EXPECT_TRUE(files.ok()) << files.err.text();
  auto sections = loadConfigSections(files.value.configPath);
  ChainInputs in{env, std::make_shared<const SharedFiles>(files.value),
                 std::make_shared<const ConfigSections>(sections.value), "eu-west-1", testHTTP()};
  auto c = buildStandardChain(in);
  if (err) *err = c.err;
  return c.value;
}

}  // namespace

// ---- pure pieces -----------------------------------------------------------

TEST(CredsURL, ParsesAndRejects) {
  // In a row with ok = false the remaining columns are fillers that the loop does not look at. In
  // an accepted row `host` is the name to connect to, while `hostHeader` is the text for the Host
  // header, and the two differ for IPv6 addresses and for ports other than the scheme's default.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
    const char* hostHeader;
  } cases[] = {
      {"http://169.254.169.254", true, "169.254.169.254", 80, "/", "169.254.169.254"},
      {"http://[fd00:ec2::254]", true, "fd00:ec2::254", 80, "/", "[fd00:ec2::254]"},
      {"https://sts.eu-west-1.amazonaws.com", true, "sts.eu-west-1.amazonaws.com", 443, "/",
       "sts.eu-west-1.amazonaws.com"},
      {"http://127.0.0.1:8080/creds?id=1", true, "127.0.0.1", 8080, "/creds?id=1", "127.0.0.1:8080"},
      {"HTTPS://Example.com:443/", true, "Example.com", 443, "/", "Example.com"},
      {"ftp://example.com", false, "", 0, "", ""},
      {"http://user:pw@example.com", false, "", 0, "", ""},
      {"not a url", false, "", 0, "", ""},
      {"http://example.com:0", false, "", 0, "", ""},
      // Past 65535: refused, never read modulo 65536 (99999 would be 34463).
      {"http://example.com:99999", false, "", 0, "", ""},
      {"http://example.com:", false, "", 0, "", ""},
      {"http://[::1]:8080/c", true, "::1", 8080, "/c", "[::1]:8080"},
      // Not the address 127.0.0.1 with a path ".example.com/".
      {"http://127.0.0.1.example.com/", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseHTTPURL(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // The value is compared only when parsing succeeded and was meant to. A mismatch between the
    // two has already been reported by the line above, and a refused URL has no parts to compare.
    if (!r.ok() || !c.ok) continue;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.port, c.port) << c.in;
    EXPECT_EQ(r.value.target(), c.path) << c.in;
    EXPECT_EQ(r.value.hostHeader(), c.hostHeader) << c.in;
  }
  // A URL with credentials in it is refused without echoing them.
  EXPECT_EQ(parseHTTPURL("http://user:pw@example.com").err.text().find("pw@"), std::string::npos);
}

TEST(CredsURL, ContainerFullURIHosts) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:9/c", true},       {"http://127.1.2.3/c", true},      {"http://[::1]/c", true},
      {"http://localhost/c", true},         {"http://169.254.170.2/c", true},  {"http://169.254.170.23/c", true},
      {"http://[fd00:ec2::23]/c", true},    {"https://creds.example.com/c", true},
      {"http://169.254.169.254/c", false},  {"http://creds.example.com/c", false},
      {"http://10.0.0.1/c", false},         {"http://[fd00:ec2::24]/c", false},
      {"http://[::ffff:127.0.0.1]/c", false},
  };
  for (const auto& c : cases) {
    auto u = parseHTTPURL(c.url);
    // ASSERT, because a URL that does not parse would leave checkFullURI judging an empty value;
    // the disallowed rows are all well-formed and must be refused for their host alone.
    ASSERT_TRUE(u.ok()) << c.url;
    // checkFullURI hands back an error, so a false result means the address is allowed. The rows
    // pin down the rule: https may go to a named host, while plain http is accepted for localhost,
    // the 127.x.x.x range, ::1 and the listed container addresses. Near misses are included: the
    // instance metadata address, fd00:ec2::24 next to ::23, and an IPv4 loopback address written
    // in its IPv6-mapped form.
    EXPECT_EQ(!ContainerProvider::checkFullURI(u.value), c.allowed) << c.url;
  }
}

TEST(CredsJSON, CredentialsAndExpiration) {
  auto c = credentialsFromJSON(
      R"({"AccessKeyId":"AKID","SecretAccessKey":"S","Token":"T","Expiration":"2030-01-01T02:00:00+02:00"})", "t");
  ASSERT_TRUE(c.ok()) << c.err.text();
  EXPECT_EQ(c.value.accessKeyId, "AKID");
  EXPECT_EQ(c.value.sessionToken, "T");
  ASSERT_TRUE(c.value.expires);
  // The input carries an offset, 02:00 at +02:00, which is midnight UTC. Comparing with the parsed
  // Z form proves that the offset is subtracted and not ignored.
  EXPECT_EQ(*c.value.expires, *parseExpiration("2030-01-01T00:00:00Z"));
  // One day is 86400 seconds, plus 1.5 seconds gives 86401.5, and to_time_t drops the half. The
  // fraction must therefore be accepted by the parser and must not disturb the whole seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*parseExpiration("1970-01-02T00:00:01.5Z")), 86401);
  // Beyond what the clock can count: refused, not overflowed (UBSan reports the overflow).
  EXPECT_TRUE(parseExpiration("2261-01-01T00:00:00Z"));
  // A 64-bit count of nanoseconds around 1970, as libstdc++'s system_clock keeps it, spans roughly
  // the years 1677 to 2262. The year 2261 still fits, 4060 lies past the upper end and 1000 below
  // the lower one, so both limits are covered.
  EXPECT_FALSE(parseExpiration("4060-01-01T00:00:00Z"));
  EXPECT_FALSE(parseExpiration("1000-01-01T00:00:00Z"));

  // Four ways for a reply to be unusable: the secret is missing, the document is an array, it is
  // no JSON at all, or the expiry cannot be read. The last one carries kSecret, so it is the row
  // that shows a parse failure does not quote the reply.
  for (const char* bad : {R"({"AccessKeyId":"A"})", R"([1,2])", "not json",
                          R"({"AccessKeyId":"A","SecretAccessKey":"SECRETsecretSECRET","Expiration":"soon"})"}) {
    auto r = credentialsFromJSON(bad, "t");
    EXPECT_FALSE(r.ok()) << bad;
    expectNoSecret(r.err);
  }
}

TEST(CredsSSO, CacheFileNameIsSHA1Hex) {
  // The digest of "abc" is the standard SHA-1 example, which makes the expected value independent
  // of this code. The name must match what other AWS tools write into the same cache directory,
  // otherwise a token from an earlier sign-in would not be found.
  EXPECT_EQ(ssoCacheFileName("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d.json");
  EXPECT_EQ(ssoCacheFileName(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709.json");
}

TEST(CredsConfig, SectionsAndServiceEndpoints) {
  auto s = parseConfigSections(
      "[profile dev]\nservices = local\n[sso-session corp]\nsso_start_url = https://corp.example/start\n"
      "sso_region = eu-central-1\n[services local]\nsts =\n  endpoint_url = http://127.0.0.1:7000\n"
      "s3 =\n  endpoint_url = http://127.0.0.1:7001\n");
  ASSERT_EQ(s.ssoSessions.count("corp"), 1u);
  EXPECT_EQ(s.ssoSessions["corp"]["sso_region"], "eu-central-1");
  ASSERT_EQ(s.services.count("local"), 1u);
  // Settings nested under a service are flattened to "service.setting". The indented endpoint_url
  // below `s3 =` becomes the key "s3.endpoint_url", which keeps it apart from the one below `sts
  // =` in the same section.
  EXPECT_EQ(s.services["local"]["s3.endpoint_url"], "http://127.0.0.1:7001");

  SharedFiles f;
  // The dev profile has an endpoint_url of its own next to `services = local`. It is there to
  // lose: the first table row expects the address from the services section, so the entry for one
  // service outranks the profile's general one.
  f.config = parseSharedFile("[profile dev]\nservices = local\nendpoint_url = http://profile.example\n", true);
  auto files = std::make_shared<const SharedFiles>(f);
  auto sec = std::make_shared<const ConfigSections>(s);
  // The rows fix the precedence for the STS address: AWS_ENDPOINT_URL_STS first, then the
  // profile's services section, then the global endpoint, then the regional default. The row with
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS shows that the switch also discards the service's own
  // variable and leads straight to the default.
  struct Case {
    std::map<std::string, std::string> env;
    std::string profile;
    std::string want;
    std::string global = "";  // AWS_ENDPOINT_URL
  } cases[] = {
      {{}, "dev", "http://127.0.0.1:7000"},  // services section
      {{{"AWS_ENDPOINT_URL_STS", "http://env-sts.example"}}, "dev", "http://env-sts.example"},
      {{}, "default", "http://global.example", "http://global.example"},
      {{}, "dev", "http://127.0.0.1:7000", "http://global.example"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL_STS", "http://x.example"}}, "dev",
       "https://sts.eu-west-1.amazonaws.com"},
      {{}, "default", "https://sts.eu-west-1.amazonaws.com"},
  };
  for (auto& c : cases) {
    // The empty braces leave the HTTP settings at their defaults, since resolving an endpoint is a
    // lookup in the inputs and needs no request. The last field is the global endpoint that the
    // caller has already read.
    ChainInputs in{envOf(c.env), files, sec, "eu-west-1", {}, c.global};
    auto r = serviceEndpoint(in, c.profile, awsenv::kEndpointURLSTS, "sts", defaultSTSEndpoint("eu-west-1"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, c.want);
  }
  // An endpoint without a scheme is an error and does not fall through to the default passed in
  // the next line. Falling through would send requests to a different address than the one the
  // user configured.
  ChainInputs bad{envOf({{"AWS_ENDPOINT_URL_STS", "sts.example.com"}}), files, sec, "eu-west-1", {}};
  EXPECT_FALSE(serviceEndpoint(bad, "default", awsenv::kEndpointURLSTS, "sts", "https://x").ok());
  // Without a region the global STS host is used. Regions in China live under another domain
  // suffix, so cn-north-1 has to end in ".com.cn".
  EXPECT_EQ(defaultSTSEndpoint(""), "https://sts.amazonaws.com");
  EXPECT_EQ(defaultSTSEndpoint("cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn");
}

// ---- sources against loopback fakes ---------------------------------------

TEST(CredsSources, WebIdentityAtSTS) {
  TempDir dir;
  // The line feed at the end is deliberate, as token files often have one. The form check further
  // down expects the token without it.
  std::string tokenFile = dir.write("token", "jwt-" + std::string(kToken) + "\n");
  net::io_context io;
  bool refuse = false;
  LoopbackServer sts(io, [&](const Seen&) {
    if (refuse)
      return Answer{403, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>Not authorized</Message></Error>"
                         "</ErrorResponse>"};
    return Answer{200, stsReply("AssumeRoleWithWebIdentity", "ASIAWEB")};
  });
  WebIdentitySettings s{tokenFile, "arn:aws:iam::123456789012:role/web", "sess-1", sts.url(), std::nullopt};
  WebIdentityProvider p(s, testHTTP());
  auto r = retrieveOn(io, p);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.accessKeyId, "ASIAWEB");
  EXPECT_EQ(r.value.secretAccessKey, kSecret);
  EXPECT_EQ(r.value.sessionToken, kToken);
  ASSERT_TRUE(r.value.expires);
  EXPECT_EQ(*r.value.expires, *parseExpiration("2099-01-02T03:04:05Z"));
  ASSERT_EQ(sts.seen.size(), 1u);
  auto form = formOf(sts.seen[0].body);
  EXPECT_EQ(sts.seen[0].method, "POST");
  EXPECT_EQ(form["Action"], "AssumeRoleWithWebIdentity");
  // formOf leaves the encoding in place, so the ARN is expected with `:` as %3A and `/` as %2F.
  // This checks that the provider escapes the value, since a raw `&` or `+` in a parameter would
  // change its meaning for the receiver.
  EXPECT_EQ(form["RoleArn"], "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fweb");
  EXPECT_EQ(form["RoleSessionName"], "sess-1");
  EXPECT_EQ(form["WebIdentityToken"], std::string("jwt-") + kToken);  // trimmed of its line feed
  EXPECT_EQ(sts.seen[0].header("authorization"), "");                  // not signed

  refuse = true;
  net::io_context io2;
  LoopbackServer sts2(io2, [&](const Seen&) {
    return Answer{403, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>Not authorized</Message></Error>"
                       "</ErrorResponse>"};
  });
  // The settings struct is reused with just the address changed, so the refusal is met by the same
  // role, session and token file. A new provider is built from it because the first one was
  // constructed with the old address.
  s.stsEndpoint = sts2.url();
  WebIdentityProvider p2(s, testHTTP());
  auto bad = retrieveOn(io2, p2);
  ASSERT_FALSE(bad.ok());
  // The text is put together from the Code and Message elements of the XML error. The token file
  // holds kToken, so the check after this one proves that the token sent in the request does not
  // reach the message.
  EXPECT_NE(bad.err.text().find("AccessDenied: Not authorized"), std::string::npos) << bad.err.text();
  expectNoSecret(bad.err);
}

TEST(CredsSources, AssumeRoleSignedWithSourceProfile) {
  TempDir dir;
  net::io_context io;
  LoopbackServer sts(io, [&](const Seen&) { return Answer{200, stsReply("AssumeRole", "ASIAROLE")}; });
  // The app profile holds the role and names `base`, whose keys sit in the credentials file, so
  // resolving the role needs both files. `base` has region us-east-2 and the chain is loaded for
  // eu-west-1: the scope check below would reveal it if the source profile's region were used for
  // signing.
  std::string cfg = dir.write("config", "[profile app]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n"
                                        "external_id = ext-7\nduration_seconds = 1800\nrole_session_name = s1\n"
                                        "[profile base]\nregion = us-east-2\n");
  std::string creds = dir.write("credentials", "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = " +
                                                   std::string(kSecret) + "\naws_session_token = basetok\n");
  // The instance metadata source is switched off so that a broken profile fails here and does not
  // reach out to the network for another answer.
  auto env = envOf({{"AWS_CONFIG_FILE", cfg}, {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_PROFILE", "app"},
                    {"AWS_ENDPOINT_URL_STS", sts.url()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto chain = chainFor(env);
  auto r = retrieveOn(io, *chain);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.accessKeyId, "ASIAROLE");
  ASSERT_EQ(sts.seen.size(), 1u);
  const Seen& q = sts.seen[0];
  auto form = formOf(q.body);
  EXPECT_EQ(form["Action"], "AssumeRole");
  EXPECT_EQ(form["ExternalId"], "ext-7");
  EXPECT_EQ(form["DurationSeconds"], "1800");
  EXPECT_EQ(form["RoleSessionName"], "s1");
  // Signed by the source profile's keys, for STS in the loader's region.
  std::string auth = q.header("authorization");
  // rfind with position 0 can match only at the start, so comparing with 0 means "begins with".
  // The id before the slash identifies whose keys made the signature, here those of the source
  // profile.
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDBASE/", 0), 0u) << auth;
  EXPECT_NE(auth.find("/eu-west-1/sts/aws4_request"), std::string::npos) << auth;
  // Source keys that come with a session token have to send it along, because STS rejects
  // temporary keys without their token. The next check ties the signed payload hash to the body
  // that actually arrived.
  EXPECT_EQ(q.header("x-amz-security-token"), "basetok");
  EXPECT_EQ(q.header("x-amz-content-sha256"), sigv4::hexSHA256(q.body));
}

TEST(CredsSources, ProfileRoleSources) {
  TempDir dir;
  std::string tok = dir.write("tok", "profile-jwt");
  std::string cfg = dir.write("config", "[profile web]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = " +
                                            tok + "\n[profile fromenv]\nrole_arn = arn:aws:iam::1:role/e\n"
                                            "credential_source = Environment\n"
                                            "[profile self]\nrole_arn = arn:aws:iam::1:role/s\nsource_profile = self\n"
                                            "aws_access_key_id = AKIDSELF\naws_secret_access_key = x\n");
  // Each row names the STS action the profile must lead to and whose key signs the call.
  // AssumeRoleWithWebIdentity carries its proof in the form and is expected without a signature,
  // while AssumeRole needs one.
  struct Case {
    const char* profile;
    const char* action;
    const char* signedBy;  // "" = unsigned
    const char* tokenInForm;
  } cases[] = {
      {"web", "AssumeRoleWithWebIdentity", "", "profile-jwt"},
      {"fromenv", "AssumeRole", "AKIDENVSRC", ""},
      {"self", "AssumeRole", "AKIDSELF", ""},  // a profile may be its own source through its keys
  };
  for (auto& c : cases) {
    net::io_context io;
    // The reply echoes the action expected by the row, and the request's own Action is checked
    // separately below. Fake and context are new for each row, which keeps the recorded request
    // count at one.
    LoopbackServer sts(io, [&](const Seen&) { return Answer{200, stsReply(c.action, "ASIAOUT")}; });
    // The environment keys are present in each row although just `fromenv` should use them. If
    // `self` or `web` picked them up by mistake, AKIDENVSRC would appear in the authorization
    // header and the row would fail. The credentials path points to a file that was not written,
    // so the profiles come from the config file alone.
    auto env = envOf({{"AWS_CONFIG_FILE", cfg}, {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "none").string()},
                      {"AWS_ACCESS_KEY_ID", "AKIDENVSRC"}, {"AWS_SECRET_ACCESS_KEY", "y"},
                      {"AWS_ENDPOINT_URL_STS", sts.url()}});
    auto files = loadSharedFiles(env);
    auto sections = loadConfigSections(cfg);
    ChainInputs in{env, std::make_shared<const SharedFiles>(files.value),
                   std::make_shared<const ConfigSections>(sections.value), "eu-west-1", testHTTP()};
    auto r = retrieveOn(io, *profileProvider(in, c.profile));
    ASSERT_TRUE(r.ok()) << c.profile << ": " << r.err.text();
    EXPECT_EQ(r.value.accessKeyId, "ASIAOUT");
    ASSERT_EQ(sts.seen.size(), 1u) << c.profile;
    auto form = formOf(sts.seen[0].body);
    EXPECT_EQ(form["Action"], c.action) << c.profile;
    EXPECT_EQ(form["WebIdentityToken"], c.tokenInForm) << c.profile;
    std::string auth = sts.seen[0].header("authorization");
    if (*c.signedBy)
      EXPECT_EQ(auth.rfind(std::string("AWS4-HMAC-SHA256 Credential=") + c.signedBy + "/", 0), 0u) << auth;
    else
      EXPECT_EQ(auth, "") << c.profile;
  }
}

TEST(CredsSources, ProfileResolutionFailures) {
  TempDir dir;
  // One profile per kind of mistake: a circle of source profiles (loop-a to loop-b and back), a
  // role that needs an MFA code, two sources for one role, an unknown credential_source, half a
  // key pair, a reference to an sso-session that is not defined, and a role duration of 60
  // seconds. `keys` is a working profile, so the roles that point to it fail for their own reason.
  std::string cfg = dir.write(
      "config",
      "[profile loop-a]\nrole_arn = arn:a\nsource_profile = loop-b\n[profile loop-b]\nrole_arn = arn:b\n"
      "source_profile = loop-a\n[profile mfa]\nrole_arn = arn:m\nsource_profile = keys\nmfa_serial = arn:mfa\n"
      "[profile both]\nrole_arn = arn:x\nsource_profile = keys\ncredential_source = Environment\n"
      "[profile badsrc]\nrole_arn = arn:x\ncredential_source = Moon\n"
      "[profile half]\naws_access_key_id = AKIDHALF\n[profile nosso]\nsso_session = missing\n"
      "[profile dur]\nrole_arn = arn:x\nsource_profile = keys\nduration_seconds = 60\n"
      "[profile keys]\naws_access_key_id = AKID\naws_secret_access_key = " + std::string(kSecret) + "\n");
  // The expected fragment names the setting or profile at fault, not merely that something failed.
  // "ghost" has no section in the config and covers the lookup of an unknown profile.
  struct Case {
    const char* profile;
    const char* wantInError;
  } cases[] = {
      {"loop-a", "loop"},          {"mfa", "mfa_serial"},         {"both", "mutually exclusive"},
      {"badsrc", "Moon"},          {"half", "must both be set"},  {"nosso", "sso-session missing"},
      {"dur", "duration_seconds"}, {"ghost", "profile ghost not found"},
  };
  for (auto& c : cases) {
    auto env = envOf({{"AWS_CONFIG_FILE", cfg}, {"AWS_SHARED_CREDENTIALS_FILE", dir.path / "none"}});
    auto files = loadSharedFiles(env);
    auto sections = loadConfigSections(cfg);
    ChainInputs in{env, std::make_shared<const SharedFiles>(files.value),
                   std::make_shared<const ConfigSections>(sections.value), "eu-west-1", testHTTP()};
    // Building the provider does not report the mistake; the provider is returned and the failure
    // comes out of retrieve. This lets a chain keep a badly configured profile as an entry and
    // list its reason.
    auto p = profileProvider(in, c.profile);
    net::io_context io;
    auto r = retrieveOn(io, *p);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_NE(r.err.text().find(c.wantInError), std::string::npos) << c.profile << ": " << r.err.text();
    expectNoSecret(r.err);
  }
}

TEST(CredsSources, SingleSignOnThroughTokenCache) {
  TempDir dir;
  net::io_context io;
  // The portal answers with keys only for the bearer token stored in the cache file of the `corp`
  // session. A success therefore proves that the provider read the right file and sent its token
  // in this header.
  LoopbackServer portal(io, [&](const Seen& r) {
    if (r.header("x-amz-sso_bearer_token") != "bearer-ok") return Answer{401, R"({"message":"Session token not found or invalid"})"};
    return Answer{200, R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":")" + std::string(kSecret) +
                           R"(","sessionToken":"t","expiration":4102444800000}})"};
  });
  std::string cfg = dir.write("config",
                              "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\n"
                              "sso_role_name = Reader\n[profile legacy]\nsso_start_url = https://legacy.example/start\n"
                              "sso_region = us-west-2\nsso_account_id = 1\nsso_role_name = R\n"
                              "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-central-1\n");
  // The two styles of profile are looked up under different names: one that refers to an
  // sso-session hashes the session name, "corp", while the older style hashes the start URL.
  // Mixing them up would make the provider miss the token that a sign-in has stored.
  dir.write(".aws/sso/cache/" + ssoCacheFileName("corp"),
            R"({"accessToken":"bearer-ok","expiresAt":"2099-01-01T00:00:00Z"})");
  dir.write(".aws/sso/cache/" + ssoCacheFileName("https://legacy.example/start"),
            R"({"accessToken":"bearer-old","expiresAt":"2001-01-01T00:00:00Z"})");
  // HOME is what leads to .aws/sso/cache, so it must be the directory in which the two token files
  // were written above.
  auto env = envOf({{"AWS_CONFIG_FILE", cfg}, {"HOME", dir.path.string()}, {"AWS_ENDPOINT_URL_SSO", portal.url()}});
  auto files = loadSharedFiles(env);
  auto sections = loadConfigSections(cfg);
  ChainInputs in{env, std::make_shared<const SharedFiles>(files.value),
                 std::make_shared<const ConfigSections>(sections.value), "eu-west-1", testHTTP()};

  auto p = profileProvider(in, "sso");
  auto r = retrieveOn(io, *p);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.accessKeyId, "ASIASSO");
  ASSERT_TRUE(r.value.expires);
  // The portal counts the expiry in milliseconds while the clock conversion gives seconds:
  // 4102444800000 / 1000 = 4102444800, the start of the year 2100 in UTC. Reading the number as
  // seconds would put it far beyond what the clock can hold.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*r.value.expires), 4102444800);
  ASSERT_EQ(portal.seen.size(), 1u);
  // Account and role travel in the query, and the token is absent from it. Comparing the whole
  // target also fixes the order of the two parameters.
  EXPECT_EQ(portal.seen[0].target, "/federation/credentials?account_id=111122223333&role_name=Reader");

  // An expired token is not sent anywhere.
  net::io_context io2;
  auto legacy = profileProvider(in, "legacy");
  auto e = retrieveOn(io2, *legacy);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.err.text().find("expired"), std::string::npos) << e.err.text();
  // The message should tell the user that the session has run out, without quoting the stale
  // token.
  EXPECT_EQ(e.err.text().find("bearer-old"), std::string::npos);
  EXPECT_EQ(portal.seen.size(), 1u);
}

TEST(CredsSources, CredentialProcess) {
  TempDir dir;
  std::string ok = dir.write("ok.sh",
                             "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": "
                             "\"" + std::string(kSecret) + "\", \"SessionToken\": \"st\", \"Expiration\": "
                             "\"2099-01-01T00:00:00Z\"}'\n",
                             true);
  // The rows cover a plain path, a quoted path with an argument (so the command goes through
  // shell-style parsing), an unsupported Version, a non-zero exit, output that is no JSON and a
  // command that hangs. Three of the failing ones print kSecret, because what a helper writes may
  // hold keys even when it fails.
  struct Case {
    std::string command;
    bool ok;
    const char* wantInError;
  } cases[] = {
      {ok, true, ""},
      {"'" + ok + "' extra-arg", true, ""},
      {"echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"" + std::string(kSecret) + "\"}'",
       false, "Version 1"},
      {"echo '" + std::string(kSecret) + "' ; exit 3", false, "status 3"},
      {"echo nonsense-" + std::string(kSecret), false, "not a JSON object"},
      {"sleep 5", false, "killed"},

  };
  for (auto& c : cases) {
    ProcessProvider p(c.command, std::chrono::milliseconds(700));
    net::io_context io;
    auto start = std::chrono::steady_clock::now();
    auto r = retrieveOn(io, p);
    // The limit of three seconds lies between the provider's time-out of 700 ms and the five
    // seconds that the hanging command would take. Passing shows that the provider stopped the
    // command and did not wait for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.command;
    EXPECT_EQ(r.ok(), c.ok) << c.command << ": " << r.err.text();
    if (c.ok) {
      EXPECT_EQ(r.value.accessKeyId, "AKIDPROC");
      EXPECT_EQ(r.value.sessionToken, "st");
      EXPECT_TRUE(r.value.expires);
    } else {
      EXPECT_NE(r.err.text().find(c.wantInError), std::string::npos) << r.err.text();
      expectNoSecret(r.err);
    }
  }
}

TEST(CredsSources, CredentialProcessTimeOutEndsWhatItStarted) {
  TempDir dir;
  std::string pidFile = (dir.path / "child.pid").string();
  // The shell starts a sleep in the background, writes its process id to the file and waits.
  // Ending just the shell would leave the sleep running as an orphan, so the time-out has to reach
  // the descendants of the command too.
  ProcessProvider p("sleep 30 & echo $! > '" + pidFile + "'; wait", std::chrono::milliseconds(500));
  net::io_context io;
  auto r = retrieveOn(io, p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("killed"), std::string::npos) << r.err.text();
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  // A missing or empty pid file leaves 0 in `child`, and kill with pid 0 would address the test's
  // own process group. The assertion stops the test before that can happen.
  ASSERT_GT(child, 0);
  // The background child went with the shell (allow a moment for it to be reaped).
  bool gone = false;
  // Polls up to 100 times with 20 ms in between, about two seconds in all, because signal delivery
  // and reaping take place after retrieve has returned.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/stat"), stat);
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces or parentheses, so the search runs from the end. In "123 (sleep) Z" the last `)` is
    // at index 10 and the state at index 12, two further on. If the process is gone, the line
    // stays empty and `close` is npos.
    auto close = stat.rfind(')');
    // No such process, or a zombie waiting for a reaper that may never come in a container.
    gone = ::kill(child, 0) != 0 || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cleans up after a failed expectation, so that the sleep does not stay on the machine for its
  // remaining seconds.
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "pid " << child << " outlived the time-out";
}

TEST(CredsSources, ContainerEndpoint) {
  TempDir dir;
  net::io_context io;
  // The fake insists on the exact header value. The file holds that value with a line feed after
  // it and the variable holds another one, so an accepted request proves both that the file was
  // preferred and that its content was trimmed.
  LoopbackServer ecs(io, [&](const Seen& r) {
    if (r.header("authorization") != "Bearer file-token") return Answer{401, "{}"};
    return Answer{200, R"({"AccessKeyId":"ASIAECS","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})"};
  });
  std::string tokenFile = dir.write("tok", "Bearer file-token\n");
  // The token file wins over the token variable.
  ContainerSettings s{"", ecs.url() + "/v2/credentials/abc", "Bearer env-token", tokenFile};
  ContainerProvider p(s, testHTTP());
  auto r = retrieveOn(io, p);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.accessKeyId, "ASIAECS");
  ASSERT_EQ(ecs.seen.size(), 1u);
  EXPECT_EQ(ecs.seen[0].target, "/v2/credentials/abc");

  // The first two rows end before a request is made: nothing is configured, or the host is not an
  // allowed one for plain http. The third gets as far as the endpoint and reports its status. The
  // fourth has a CR LF in the token, which would otherwise begin a new header line in the request.
  struct Case {
    ContainerSettings s;
    const char* wantInError;
  } cases[] = {
      {{"", "", "", ""}, "not set"},
      {{"", "http://203.0.113.9/creds", "", ""}, "not allowed"},
      {{"", ecs.url() + "/x", "Bearer env-token", ""}, "StatusCode: 401"},
      {{"", ecs.url() + "/x", "Bearer a\r\nX-Injected: 1", ""}, "line break"},
  };
  for (auto& c : cases) {
    net::io_context io2;
    LoopbackServer again(io2, [&](const Seen&) { return Answer{401, "{}"}; });
    // The table was written with the address of the first fake, which runs on `io`. Each row has
    // its own context and fake, so such an address is swapped for the new one; addresses that
    // belong to no fake are left as they stand.
    if (c.s.fullURI.rfind(ecs.url(), 0) == 0) c.s.fullURI = again.url() + "/x";
    ContainerProvider bad(c.s, testHTTP());
    auto e = retrieveOn(io2, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.err.text().find(c.wantInError), std::string::npos) << e.err.text();
    // The third row sends "Bearer env-token" and is refused with 401. The reported text must give
    // the status without repeating the token that was turned down.
    EXPECT_EQ(e.err.text().find("env-token"), std::string::npos) << e.err.text();
  }
}

TEST(CredsSources, InstanceMetadataV2AndV1Fallback) {
  // With 200 the service speaks version 2 and the later calls must carry the session token. With
  // 403, 404 or 405 the provider is expected to fall back to version 1 and make the same calls
  // without it.
  for (int tokenStatus : {200, 403, 404, 405}) {
    net::io_context io;
    LoopbackServer imds(io, [&](const Seen& r) {
      if (r.method == "PUT" && r.target == "/latest/api/token") {
        if (r.header("x-aws-ec2-metadata-token-ttl-seconds").empty()) return Answer{400, ""};
        return tokenStatus == 200 ? Answer{200, "imds-session"} : Answer{tokenStatus, ""};
      }
      // The fake compares the header with what this round calls for, and the empty string stands
      // for a missing header. So it rejects a provider that forgets the token under version 2 and
      // also one that sends something under version 1.
      std::string want = tokenStatus == 200 ? "imds-session" : "";
      if (r.header("x-aws-ec2-metadata-token") != want) return Answer{401, ""};
      // The listing ends in a line feed, and the next request has to use the role name without it.
      // Otherwise the target would not match the path below and the fake would answer 404.
      if (r.target == "/latest/meta-data/iam/security-credentials/") return Answer{200, "web-role\n"};
      if (r.target == "/latest/meta-data/iam/security-credentials/web-role")
        return Answer{200, R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"s","Token":"t",)"
                           R"("Expiration":"2099-01-01T00:00:00Z"})"};
      return Answer{404, ""};
    });
    IMDSProvider p({false, imds.url()}, testHTTP());
    auto r = retrieveOn(io, p);
    ASSERT_TRUE(r.ok()) << tokenStatus << ": " << r.err.text();
    EXPECT_EQ(r.value.accessKeyId, "ASIAIMDS");
    // Three requests in either mode: the PUT for the token, the role listing and the credentials.
    // A refused token call still counts as one, and it must not be repeated.
    EXPECT_EQ(imds.seen.size(), 3u);
  }
  // A token call that fails otherwise is not taken for a v1-only service.
  net::io_context io;
  LoopbackServer broken(io, [&](const Seen&) { return Answer{500, ""}; });
  IMDSProvider p({false, broken.url()}, testHTTP());
  auto r = retrieveOn(io, p);
  ASSERT_FALSE(r.ok());
  // A 500 on the token call ends the retrieval at once. One recorded request shows that the
  // provider neither retried nor went on to the listing without a token.
  EXPECT_EQ(broken.seen.size(), 1u);

  net::io_context io2;
  IMDSProvider off({true, "http://127.0.0.1:9"}, testHTTP());
  // The switch is reported by the name of its variable, so a user who sees the chain's summary
  // knows why this source was left out.
  EXPECT_NE(retrieveOn(io2, off).err.text().find("AWS_EC2_METADATA_DISABLED"), std::string::npos);
}

// A key id or session token with a line break would split the S3 request it
// goes into: every source that hands out a session token refuses such a set as
// a failure, and the text does not show it.
TEST(CredsSources, LineBreakInTokenOrKeyIdIsRefused) {
  TempDir dir;
  std::string webToken = dir.write("jwt", "jwt");
  std::string ssoCache = dir.write("sso.json", R"({"accessToken":"bearer-ok","expiresAt":"2099-01-01T00:00:00Z"})");
  // The injected line as it stands in an XML and in a JSON reply.
  const std::string xmlEvil = "tok&#13;&#10;X-Injected: 1";
  // The raw literal keeps the backslashes as characters, so the reply is valid JSON and the real
  // CR LF comes into being when the parser decodes it. A check on the undecoded text would let
  // this through; it has to look at the parsed value.
  const std::string jsonEvil = R"(tok\r\nX-Injected: 1)";
  auto json = [](const std::string& id, const std::string& token, const char* tokenName = "Token") {
    return R"({"AccessKeyId":")" + id + R"(","SecretAccessKey":"s",")" + tokenName + R"(":")" + token +
           R"(","Expiration":"2099-01-01T00:00:00Z"})";
  };
  // A bare root element and no expiry are enough here. The expected errors speak of the line
  // break, which shows that the credentials were found and parsed before being refused.
  auto sts = [](const std::string& id, const std::string& token) {
    return "<R><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>" +
           token + "</SessionToken></Credentials></R>";
  };
  // `make` takes the address as an argument because the fake's URL is known only once the server
  // has been started in the loop. `answer` may be empty for a source that makes no request.
  struct Case {
    const char* name;
    std::function<Answer(const Seen&)> answer;
    std::function<std::shared_ptr<CredentialsProvider>(const std::string& url)> make;
    const char* want;
  };
  auto web = [&](const std::string& url) -> std::shared_ptr<CredentialsProvider> {
    return std::make_shared<WebIdentityProvider>(WebIdentitySettings{webToken, "arn:r", "s", url, std::nullopt}, testHTTP());
  };
  // Plays the metadata service: a PUT gets the session token, the listing gets a role name, and
  // other requests get the given document. The document is captured by value, since the returned
  // handler lives on after this call's parameter is gone.
  auto imdsWith = [&](std::string creds) {
    return [creds](const Seen& r) {
      if (r.method == "PUT") return Answer{200, "imds-session"};
      if (r.target == "/latest/meta-data/iam/security-credentials/") return Answer{200, "role"};
      return Answer{200, creds};
    };
  };
  // Writes a script that prints the given text. The quoted 'EOF' keeps the shell from expanding
  // anything in it, so the backslashes of the JSON escapes arrive unchanged, which `echo` does not
  // promise in each shell. The hash in the file name keeps scripts with different output apart.
  auto process = [&](const std::string& out) {
    std::string script = dir.write("proc-" + std::to_string(std::hash<std::string>{}(out)) + ".sh",
                                   "#!/bin/sh\ncat <<'EOF'\n" + out + "\nEOF\n", true);
    return [script](const std::string&) -> std::shared_ptr<CredentialsProvider> {
      return std::make_shared<ProcessProvider>(script, std::chrono::seconds(5));
    };
  };
  std::vector<Case> cases = {
      {"STS, CR LF in the token", [&](const Seen&) { return Answer{200, sts("ASIA", xmlEvil)}; }, web,
       "AssumeRoleWithWebIdentity arn:r: session token holds a line break"},
      {"STS, a bare LF in the token", [&](const Seen&) { return Answer{200, sts("ASIA", "tok\nX-Injected: 1")}; }, web,
       "AssumeRoleWithWebIdentity arn:r: session token holds a line break"},
      {"STS, CR LF in the key id", [&](const Seen&) { return Answer{200, sts("AS&#13;&#10;X-Injected: 1", "t")}; }, web,
       "AssumeRoleWithWebIdentity arn:r: access key id holds a line break"},
      {"instance metadata", imdsWith(json("ASIA", jsonEvil)),
       [&](const std::string& url) -> std::shared_ptr<CredentialsProvider> {
         return std::make_shared<IMDSProvider>(IMDSSettings{false, url}, testHTTP());
       },
       "instance metadata: session token holds a line break"},
      {"container endpoint", [&](const Seen&) { return Answer{200, json("ASIA", jsonEvil)}; },
       [&](const std::string& url) -> std::shared_ptr<CredentialsProvider> {
         return std::make_shared<ContainerProvider>(ContainerSettings{"", url + "/c", "", ""}, testHTTP());
       },
       "container credentials: session token holds a line break"},
      {"credential_process", nullptr,
       process(R"({"Version":1,"AccessKeyId":"ASIA","SecretAccessKey":"s","SessionToken":")" + jsonEvil + R"("})"),
       "credential_process: session token holds a line break"},
      {"single sign-on",
       [&](const Seen&) {
         return Answer{200, R"({"roleCredentials":{"accessKeyId":"ASIA","secretAccessKey":"s","sessionToken":")" +
                                jsonEvil + R"(","expiration":4102444800000}})"};
       },
       [&](const std::string& url) -> std::shared_ptr<CredentialsProvider> {
         return std::make_shared<SSOProvider>(SSOSettings{ssoCache, "1", "R", url}, testHTTP());
       },
       "GetRoleCredentials 1/R: session token holds a line break"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    // The credential_process row has no handler, so it gets a fake that answers 404. That row's
    // factory ignores the address, and this keeps the loop the same for all rows.
    LoopbackServer srv(io, c.answer ? c.answer : [](const Seen&) { return Answer{404, ""}; });
    auto p = c.make(srv.url());
    auto r = retrieveOn(io, *p);
    if (r.ok()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    // The whole text is compared, not a part of it. This pins the prefix that tells which source
    // failed and the field that was at fault, and leaves no room for the value to be appended.
    EXPECT_EQ(r.err.text(), c.want);
    EXPECT_EQ(r.err.text().find("X-Injected"), std::string::npos);
  }
  // The same sources hand out a clean set.
  net::io_context io;
  // The counterpart to the table: the same JSON builder with an ordinary token is accepted, so the
  // refusals above are due to the line break and not to the shape of the reply.
  LoopbackServer ecs(io, [&](const Seen&) { return Answer{200, json("ASIA", "clean-token")}; });
  ContainerProvider clean({"", ecs.url() + "/c", "", ""}, testHTTP());
  auto ok = retrieveOn(io, clean);
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  EXPECT_EQ(ok.value.sessionToken, "clean-token");
}

// Keys that come from no network reply (the environment, the shared files, the
// static option) are checked where every source meets, before any signing:
// CR, LF or NUL in any of the three values is a credential failure that names
// the source and the field and never shows the value. A role's source keys,
// which sign the STS call themselves, are refused before STS is called.
TEST(CredsChecks, LineBreakOrNulFromAnySourceIsRefusedBeforeSigning) {
  TempDir d;
  const std::string evil = "tok\nX-Evil: 1";
  // The file rows use CR, because an LF would simply end the line in this format and never become
  // part of the value. The NUL is added as a std::string of length 1, since a plain C string would
  // stop at it and the byte would be lost.
  std::string credsFile = d.write("credentials",
                                  "[cr]\naws_access_key_id = AKID\naws_secret_access_key = " + std::string(kSecret) +
                                      "\naws_session_token = tok\rX-Evil: 1\n"
                                      "[nul]\naws_access_key_id = AK" + std::string("\0", 1) + "X\naws_secret_access_key = s\n"
                                      "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = s\n"
                                      "aws_session_token = base\rX-Evil: 1\n"
                                      "[clean]\naws_access_key_id = CLEANKEY\naws_secret_access_key = s\n");
  std::string configFile = d.write("config", "[profile app]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n");
  net::io_context io;
  LoopbackServer sts(io, [&](const Seen&) { return Answer{200, stsReply("AssumeRole", "ASIAROLE")}; });
  // `staticCreds` is set for the row that tests the static option; the others leave it empty and
  // reach their keys through the environment or a profile. `want` is searched for as a fragment,
  // because failures from a named profile are wrapped in the chain's summary.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<Credentials> staticCreds;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"env session token with LF",
       {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", kSecret}, {"AWS_SESSION_TOKEN", evil}},
       std::nullopt,
       "credentials from EnvConfigCredentials: the session token holds a line break or NUL byte, refused"},
      {"env key id with CR LF",
       {{"AWS_ACCESS_KEY_ID", "AK\r\nX-Evil: 1"}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       std::nullopt,
       "credentials from EnvConfigCredentials: the access key id holds a line break or NUL byte, refused"},
      {"env secret with LF",
       {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", std::string(kSecret) + "\nx"}},
       std::nullopt,
       "credentials from EnvConfigCredentials: the secret access key holds a line break or NUL byte, refused"},
      {"shared credentials file, CR in the token",
       {{"AWS_PROFILE", "cr"}},
       std::nullopt,
       "credentials from SharedConfigCredentials: the session token holds a line break or NUL byte, refused"},
      {"shared credentials file, NUL in the key id",
       {{"AWS_PROFILE", "nul"}},
       std::nullopt,
       "credentials from SharedConfigCredentials: the access key id holds a line break or NUL byte, refused"},
      {"static option",
       {},
       Credentials{"AKID", kSecret, evil, std::nullopt, "StaticCredentials"},
       "credentials from StaticCredentials: the session token holds a line break or NUL byte, refused"},
      {"a role's source profile",
       {{"AWS_PROFILE", "app"}},
       std::nullopt,
       "source credentials for arn:aws:iam::1:role/app: credentials from SharedConfigCredentials: the session token "
       "holds a line break or NUL byte, refused"},
      {"a clean profile passes", {{"AWS_PROFILE", "clean"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace("AWS_SHARED_CREDENTIALS_FILE", credsFile);
    env.emplace("AWS_CONFIG_FILE", configFile);
    env.emplace("HOME", d.path.string());
    // All rows get the address of the same fake, although just the role profile has a reason to
    // call it. This allows a single check after the loop to cover the whole table.
    env.emplace("AWS_ENDPOINT_URL_STS", sts.url());
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    auto cfg = loadAWSConfig(LoadOptions{"us-east-1", c.staticCreds}, envOf(env));
    // Loading succeeds even for the bad values. The refusal belongs to the retrieval, so the error
    // appears where the credentials are about to be used.
    ASSERT_TRUE(cfg.ok()) << cfg.err.text();
    auto r = retrieveOn(io, *cfg.value.credentials);
    if (!*c.want) {
      ASSERT_TRUE(r.ok()) << r.err.text();
      EXPECT_EQ(r.value.accessKeyId, "CLEANKEY");
      continue;
    }
    ASSERT_TRUE(r.err);
    // Named sources ahead of the env keys (AWS_PROFILE) end in the chain's summary.
    EXPECT_NE(r.err.text().find(c.want), std::string::npos) << r.err.text();
    expectNoSecret(r.err);
    EXPECT_EQ(r.err.text().find("X-Evil"), std::string::npos) << r.err.text();
  }
  EXPECT_EQ(sts.accepts, 0);  // the role's bad source keys never reached STS
}

TEST(CredsSources, SilentEndpointsAreBoundedInTime) {
  net::io_context io;
  // This answer leaves the client waiting after its request, so the provider's own time limit is
  // what ends the call.
  LoopbackServer silent(io, [&](const Seen&) { return Answer{200, "", {}, true}; });
  IMDSProvider imds({false, silent.url()}, testHTTP());
  ContainerProvider ecs({"", silent.url() + "/c", "", ""}, testHTTP());
  for (CredentialsProvider* p : std::initializer_list<CredentialsProvider*>{&imds, &ecs}) {
    auto start = std::chrono::steady_clock::now();
    Result<Credentials> r;
    runTest(io, [&]() -> net::awaitable<void> { r = co_await p->retrieve(Context()); });
    // An io_context that has run out of work stays stopped, and running it again would return at
    // once. The restart is what allows the second provider to use the same context and fake.
    io.restart();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err.is(bucketdesk::errc::deadlineExceeded)) << r.err.text();
    // With the local limit at 500 ms, a ceiling of 1500 ms leaves no room for three full waits in
    // a row. A metadata call that gives up on the token must therefore not go on to wait for each
    // of the later steps as well.
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << r.err.text();
  }
}

// ---- the chain -------------------------------------------------------------

TEST(CredsChain, OrderOfSources) {
  TempDir dir;
  net::io_context io;
  LoopbackServer sts(io, [&](const Seen& r) { return Answer{200, stsReply("AssumeRoleWithWebIdentity", "ASIAWEB")}; });
  LoopbackServer ecs(io, [&](const Seen&) {
    return Answer{200, R"({"AccessKeyId":"ASIAECS","SecretAccessKey":"s","Token":"t","Expiration":"2099-01-01T00:00:00Z"})"};
  });
  std::string cfg = dir.write("config", "[default]\nregion = eu-west-1\n[profile named]\nregion = eu-west-1\n");
  std::string creds = dir.write("credentials",
                                "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = d\n"
                                "[named]\naws_access_key_id = AKIDNAMED\naws_secret_access_key = n\n");
  std::string tok = dir.write("tok", "jwt");
  // All sources up to the container endpoint are configured at once, each with a key id of its
  // own. The id in the result then tells which source answered, without looking into the chain.
  std::map<std::string, std::string> all{
      {"AWS_CONFIG_FILE", cfg},           {"AWS_SHARED_CREDENTIALS_FILE", creds},
      {"AWS_PROFILE", "named"},           {"AWS_ACCESS_KEY_ID", "AKIDENV"},
      {"AWS_SECRET_ACCESS_KEY", "e"},     {"AWS_WEB_IDENTITY_TOKEN_FILE", tok},
      {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"},
      {"AWS_ENDPOINT_URL_STS", sts.url()}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ecs.url() + "/c"},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  // Take the winner away one at a time: the next in line answers.
  struct Step {
    std::vector<std::string> remove;
    std::string want;
  } steps[] = {
      {{}, "AKIDNAMED"},
      {{"AWS_PROFILE"}, "AKIDENV"},
      {{"AWS_PROFILE", "AWS_ACCESS_KEY_ID"}, "ASIAWEB"},
      {{"AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN"}, "AKIDDEFAULT"},
      {{"AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN", "AWS_SHARED_CREDENTIALS_FILE"}, "ASIAECS"},
  };
  for (auto& st : steps) {
    auto env = all;
    for (auto& k : st.remove) env.erase(k);
    // The last step removes the credentials file. Its variable is then pointed at a path that does
    // not exist, so the loader does not go looking in the default location and find keys there.
    if (env.count("AWS_SHARED_CREDENTIALS_FILE") == 0) env["AWS_SHARED_CREDENTIALS_FILE"] = (dir.path / "none").string();
    auto chain = chainFor(envOf(env));
    ASSERT_TRUE(chain);
    Result<Credentials> r;
    runTest(io, [&]() -> net::awaitable<void> { r = co_await chain->retrieve(Context()); });
    io.restart();
    ASSERT_TRUE(r.ok()) << st.want << ": " << r.err.text();
    EXPECT_EQ(r.value.accessKeyId, st.want);
  }

  // Nothing answers: every source is named, in order, with its reason.
  auto chain = chainFor(envOf({{"AWS_CONFIG_FILE", (dir.path / "none").string()},
                               {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "none").string()},
                               {"AWS_EC2_METADATA_DISABLED", "true"}}));
  Result<Credentials> r;
  runTest(io, [&]() -> net::awaitable<void> { r = co_await chain->retrieve(Context()); });
  ASSERT_FALSE(r.ok());
  std::string t = r.err.text();
  // Remembers where the previous name was found. Each name must be present and must not come
  // before its predecessor, which checks the order of the attempts with one pass over the summary.
  // The disabled metadata source has to be listed too, with its reason.
  size_t last = 0;
  for (const char* name : {"EnvConfigCredentials", "WebIdentityCredentials", "SharedConfigProfile(default)",
                           "ContainerCredentials", "EC2InstanceMetadata"}) {
    size_t at = t.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in " << t;
    EXPECT_GE(at, last) << name;
    last = at;
  }
}

TEST(CredsChain, InvalidSettingsFailTheLoad) {
  // Each value is set but malformed: an unknown mode, an address without a scheme, an unsupported
  // scheme and something that is no URL. They must stop the build and name the variable, since
  // skipping the source quietly would make the chain use other credentials than intended.
  struct Case {
    std::map<std::string, std::string> env;
    const char* wantInError;
  } cases[] = {
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}}, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"},
      {{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "169.254.169.254"}}, "AWS_EC2_METADATA_SERVICE_ENDPOINT"},
      {{{"AWS_ENDPOINT_URL_STS", "ftp://sts.example"}}, "AWS_ENDPOINT_URL_STS"},
      {{{"AWS_ENDPOINT_URL_SSO", "::"}}, "AWS_ENDPOINT_URL_SSO"},
  };
  for (auto& c : cases) {
    c.env["AWS_CONFIG_FILE"] = "/nonexistent/config";
    c.env["AWS_SHARED_CREDENTIALS_FILE"] = "/nonexistent/credentials";
    Error err;
    auto chain = chainFor(envOf(c.env), &err);
    // No chain is handed out along with an error, so a caller cannot go on with one that was built
    // from part of the settings.
    EXPECT_FALSE(chain);
    EXPECT_NE(err.text().find(c.wantInError), std::string::npos) << err.text();
  }
  // The IPv6 mode picks the IPv6 address of the service.
  Error err;
  EXPECT_TRUE(chainFor(envOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv6"},
                              {"AWS_CONFIG_FILE", "/nonexistent/config"},
                              {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"}}),
                       &err))
      << err.text();
}

// ---- the chain as the AWS configuration loads it ----------------------------

TEST(AWSConfig, CredentialChainPicksTheFirstSourceThatYields) {
  TempDir d;
  std::string credsFile = d.write("credentials", "[default]\naws_access_key_id=FILEKEY\naws_secret_access_key=FILESECRET\n"
                                                 "[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=WORKSECRET\n"
                                                 "aws_session_token=WORKTOKEN\n");
  // The config file marks its sections with the word "profile", unlike the credentials file.
  // `cfgonly` exists here alone and shows that keys in this file count as well, and `role` points
  // to a source profile that neither file defines.
  std::string configFile = d.write("config", "[profile cfgonly]\naws_access_key_id=CFGKEY\naws_secret_access_key=CFGSECRET\n"
                                             "[profile role]\nrole_arn=arn:aws:iam::1:role/x\nsource_profile=ghost\n");
  std::string none = (d.path / "nothing").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantKey;    // empty: fails
    std::string wantError;  // a part of the failure text
  };
  std::vector<Case> cases = {
      {"env keys", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}}, "ENVKEY", ""},
      {"only one env key falls to the default profile", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, "FILEKEY", ""},
      // The chain reads the keys as every setting is read: trimmed.
      {"env keys with blanks around them are used trimmed",
       {{"AWS_ACCESS_KEY_ID", " ENVKEY\t"}, {"AWS_SECRET_ACCESS_KEY", " ENVSECRET "}},
       "ENVKEY",
       ""},
      {"a blank env key counts as unset", {{"AWS_ACCESS_KEY_ID", " \t"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}}, "FILEKEY", ""},
      {"default profile", {}, "FILEKEY", ""},
      {"AWS_PROFILE wins over env keys",
       {{"AWS_PROFILE", "work"}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}},
       "WORKKEY",
       ""},
      {"profile from the config file", {{"AWS_PROFILE", "cfgonly"}}, "CFGKEY", ""},
      {"role profile whose source profile is missing",
       {{"AWS_PROFILE", "role"}},
       "",
       "tried SharedConfigProfile(role): source credentials for arn:aws:iam::1:role/x: profile ghost not found"},
      {"nothing anywhere",
       {{"AWS_SHARED_CREDENTIALS_FILE", none}, {"AWS_CONFIG_FILE", none}},
       "",
       "no valid credential sources found, tried EnvConfigCredentials: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // emplace adds a variable only if the row has not set it. The "nothing anywhere" row brings
    // its own paths to a missing file, and those must survive; assigning here would give it the
    // default profile's keys and turn the failure into a success.
    env.emplace("AWS_SHARED_CREDENTIALS_FILE", credsFile);
    env.emplace("AWS_CONFIG_FILE", configFile);
    env.emplace("HOME", d.path.string());
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");  // no network in a unit test
    auto cfg = loadAWSConfig(LoadOptions{"us-east-1", std::nullopt}, envOf(env));
    // Loading is expected to succeed even when no source has credentials. The rows that should
    // fail do so on retrieval, which is why the error is looked for in `r` and not in `cfg`.
    ASSERT_TRUE(cfg.ok()) << cfg.err.text();
    auto r = retrieve(*cfg.value.credentials);
    if (c.wantKey.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.wantError), std::string::npos) << r.err.text();
    } else {
      ASSERT_TRUE(r.ok()) << r.err.text();
      EXPECT_EQ(r.value.accessKeyId, c.wantKey);
      // Checks that the secret came along with the id, as a provider that filled in one half would
      // otherwise pass.
      EXPECT_FALSE(r.value.secretAccessKey.empty());
    }
  }
}

// HOME is read trimmed, like every setting, for the shared files as for the SSO token cache.
TEST(AWSConfig, HomeWithBlanksLocatesTheSharedFiles) {
  TempDir d;
  // No variable names the shared files, so the one way to this key leads through HOME and the
  // default path below it. With the blanks left on, that path would not exist and the retrieval
  // would find nothing.
  d.write(".aws/credentials", "[default]\naws_access_key_id=HOMEKEY\naws_secret_access_key=HOMESECRET\n");
  auto cfg = loadAWSConfig(LoadOptions{"us-east-1", std::nullopt},
                           envOf({{"HOME", " " + d.path.string() + "\t"}, {"AWS_EC2_METADATA_DISABLED", "true"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.err.text();
  auto r = retrieve(*cfg.value.credentials);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.accessKeyId, "HOMEKEY");
}

TEST(AWSConfig, StaticCredentialsOptionWinsOverTheChain) {
  TempDir d;
  // The environment holds a complete key pair as well, so the test would see ENVKEY if the chain
  // were asked at all. The empty session token in the option must also stay empty and not be
  // filled from elsewhere.
  auto s = loadAWSConfig(LoadOptions{"us-east-1", Credentials{"AK", "SK", "", std::nullopt, "StaticCredentials"}},
                         envOf({{"HOME", d.path.string()}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "X"}}));
  ASSERT_TRUE(s.ok());
  auto r = retrieve(*s.value.credentials);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.accessKeyId, "AK");  // static options win over the chain
  EXPECT_TRUE(r.value.sessionToken.empty());
}

// ---- the cache -------------------------------------------------------------

namespace {
// Counts calls. A call holds on until every asker of the wave has asked, so
// all of them overlap it: a cache that lets more than one through is caught.
class GatedCounting final : public CredentialsProvider {
 public:
  std::atomic<int> calls{0};
  // Raised by the askers just before they call the cache, not by this class. The comparison with
  // waveSize is what opens the gate.
  std::atomic<int> asked{0};
  // A plain int is enough, because it is written before the threads of a wave are started and only
  // read while they run.
  int waveSize = 0;
  std::chrono::seconds lifetime{3600};
  net::awaitable<Result<Credentials>> retrieve(const Context& ctx) override {
    int n = ++calls;
    net::steady_timer t(co_await net::this_coro::executor);
    // Waits until the whole wave has asked, looking every 5 ms. The limit of 1000 rounds, about
    // five seconds, lets a wave that never becomes complete end in a failed expectation instead of
    // a hang.
    for (int i = 0; i < 1000 && asked.load() < waveSize; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      // as_tuple returns the error code as a value, so a cancelled timer does not throw out of the
      // provider.
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
    }
    Credentials c;
    // The call number is part of the id. A set of ids with one entry therefore proves that all
    // callers of a wave were served by the same call, and the number says by which.
    c.accessKeyId = "AKID" + std::to_string(n);
    c.secretAccessKey = "s";
    c.expires = std::chrono::system_clock::now() + lifetime;
    co_return Result<Credentials>{c, Error()};
  }
};
}  // namespace

TEST(CredsCache, OneRefreshUnderConcurrency) {
  constexpr int kThreads = 4, kPerThread = 50;
  auto inner = std::make_shared<GatedCounting>();
  std::atomic<int> ok{0};
  std::mutex mu;
  std::set<std::string> ids;

  // Every thread runs its own io_context, as the server does.
  auto wave = [&](const std::shared_ptr<CachingProvider>& cache) {
    ok = 0;
    ids.clear();
    inner->asked = 0;
    inner->waveSize = kThreads * kPerThread;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        net::io_context io;
        for (int i = 0; i < kPerThread; ++i)
          net::co_spawn(
              io,
              [&]() -> net::awaitable<void> {
                // Must come before the call to the cache. The provider holds its answer until 200
                // have asked, so counting after the call would leave it waiting for askers that
                // are themselves waiting for it.
                ++inner->asked;
                auto r = co_await cache->retrieve(Context());
                if (r.ok()) {
                  ++ok;
                  // The set is shared by coroutines on different threads and needs the lock, while
                  // `ok` is atomic and does not. Nothing is awaited while the lock is held.
                  std::lock_guard lk(mu);
                  ids.insert(r.value.accessKeyId);
                }
              },
              net::detached);
        // Longer than the five seconds for which the gate may hold, so a slow wave can still
        // finish. run_for returns earlier when the context has no work left.
        io.run_for(std::chrono::seconds(20));
      });
    for (auto& th : threads) th.join();
  };

  // The provider's lifetime of 3600 s is far above the window of 300 s, so the first set stays
  // fresh and the second wave must not cause a call.
  auto cache = std::make_shared<CachingProvider>(inner, std::chrono::seconds(300));
  wave(cache);
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  EXPECT_EQ(inner->calls.load(), 1);
  EXPECT_EQ(ids, std::set<std::string>{"AKID1"});
  wave(cache);  // still fresh: served from the cache
  EXPECT_EQ(inner->calls.load(), 1);
  EXPECT_EQ(ids, std::set<std::string>{"AKID1"});

  // Credentials that expire inside the refresh window are renewed once per wave.
  inner->lifetime = std::chrono::seconds(120);
  // A new cache is needed because the first one still holds the set that lives for an hour and
  // would go on serving it.
  auto shortLived = std::make_shared<CachingProvider>(inner, std::chrono::seconds(300));
  wave(shortLived);
  EXPECT_EQ(inner->calls.load(), 2);
  EXPECT_EQ(ids, std::set<std::string>{"AKID2"});
  wave(shortLived);
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  EXPECT_EQ(inner->calls.load(), 3);
  EXPECT_EQ(ids, std::set<std::string>{"AKID3"});
}

namespace {
// A provider that counts its calls and hands out credentials expiring soon.
class CountingProvider final : public CredentialsProvider {
 public:
  std::atomic<int> calls{0};
  std::chrono::seconds lifetime{3600};
  net::awaitable<Result<Credentials>> retrieve(const Context&) override {
    int n = ++calls;
    // The 20 ms give other callers time to arrive while the first call is still running. The test
    // with the impatient caller depends on them too: its deadline of 1 ms has to pass before the
    // answer is there.
    net::steady_timer t(co_await net::this_coro::executor, 20ms);  // a slow source
    co_await t.async_wait(net::use_awaitable);
    Credentials c{"AK" + std::to_string(n), "SK", "", std::chrono::system_clock::now() + lifetime, "counting"};
    co_return Result<Credentials>{c, Error()};
  }
};
}  // namespace

TEST(AWSConfig, CacheRefreshesOnceForConcurrentCallersOnManyThreads) {
  auto inner = std::make_shared<CountingProvider>();
  auto cache = std::make_shared<CachingProvider>(inner, std::chrono::seconds(60));
  constexpr int kThreads = 3, kPerThread = 20;
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      net::io_context io;
      for (int i = 0; i < kPerThread; ++i)
        net::co_spawn(io, [&]() -> net::awaitable<void> {
          auto r = co_await cache->retrieve(Context());
          std::lock_guard lk(mu);
          // Failures are stored as text in the same list, so the comparison at the end prints the
          // reason of each caller that went wrong instead of merely missing it.
          keys.push_back(r.ok() ? r.value.accessKeyId : "ERR " + r.err.text());
        }, net::detached);
      io.run_for(5s);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(inner->calls.load(), 1);
  // 3 threads with 20 callers make 60 entries. A caller that was never woken would leave the list
  // short, which the check of the keys alone would not notice.
  ASSERT_EQ(keys.size(), size_t(kThreads * kPerThread));
  for (auto& k : keys) EXPECT_EQ(k, "AK1");

  // Credentials inside the refresh window are fetched again.
  inner->lifetime = std::chrono::seconds(30);
  auto cache2 = std::make_shared<CachingProvider>(inner, std::chrono::seconds(60));
  // The two calls follow one another, each on an io_context of its own, so they cannot share a
  // refresh. With 30 s to live inside a window of 60 s the first result is already due when the
  // second call comes, and the ids must differ.
  auto a = retrieve(*cache2);
  auto b = retrieve(*cache2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value.accessKeyId, b.value.accessKeyId);
}

TEST(AWSConfig, WaiterGivesUpWhenItsContextEndsButTheRefreshGoesOn) {
  auto inner = std::make_shared<CountingProvider>();
  auto cache = std::make_shared<CachingProvider>(inner);
  net::io_context io;
  Error first;
  // Stays empty if the coroutine never got to its second call, which the assertion at the end can
  // tell apart from a call that was made and failed.
  std::optional<Result<Credentials>> second;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // The child context ends after 1 ms, while the provider takes 20 ms. The first caller has to
    // give up alone: if its deadline were passed on to the refresh, the refresh would be cancelled
    // as well and the second caller would need a new one, raising the count to 2.
    Context ctx = Context::child(Context(), ex, 1ms);
    first = (co_await cache->retrieve(ctx)).err;
    second = co_await cache->retrieve(Context());
  }, net::detached);
  // The five seconds are an upper limit for the case that a waiter is never woken. The
  // expectations below then fail, and the test does not hang.
  io.run_for(5s);
  EXPECT_EQ(first.text(), "context deadline exceeded");
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(inner->calls.load(), 1);  // the second caller joined the same refresh
}
