// The settings table against what the service reads and what the docs say: the
// README's and docs/configuration.md's settings tables must name every setting
// of the table, once, with its default, and name nothing the service does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "http/proxy.hpp"
#include "main/config.hpp"
#include "main/settings.hpp"
#include "storage/aws_variables.hpp"
#include "support/env.hpp"

using namespace bucketdesk;

namespace {

// A row of a docs table whose header begins "| Variable | Default |".
struct DocRow {
  std::vector<std::string> names;  // the variables its first cell names
  std::string defaultCell;
  int line = 0;
};

std::set<std::string> chainNames() {
  std::set<std::string> names(std::begin(storage::awsenv::kAll), std::end(storage::awsenv::kAll));
  for (const auto& v : http::kProxyVariables) names.insert({v.upper, v.lower});
  return names;
}

std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::vector<DocRow> docRows(const std::string& text, const std::set<std::string>& known) {
  std::vector<DocRow> rows;
  std::istringstream in(text);
  std::string line;
  bool inTable = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("| Variable | Default |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (line.empty() || line[0] != '|') inTable = false;
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
      cells.push_back(trim(line.substr(at, bar - at)));
    if (cells.size() < 2) continue;
    DocRow row{{}, cells[1], n};
    // Each `NAME` in the first cell; a profile key beside it (`max_attempts`) is not a variable.
    for (size_t open = cells[0].find('`'); open != std::string::npos; open = cells[0].find('`', open + 1)) {
      const size_t close = cells[0].find('`', open + 1);
      if (close == std::string::npos) break;
      std::string name = cells[0].substr(open + 1, close - open - 1);
      open = close;
      if (known.count(name) || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
        row.names.push_back(name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string readSource(const std::string& path) {
  std::ifstream f(std::string(BUCKETDESK_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(f) << path;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What is wrong with one doc's settings tables, one line per fault.
std::vector<std::string> disagreements(const std::string& path, const std::string& text, bool withTestAids) {
  std::vector<std::string> faults;
  const std::set<std::string> chain = chainNames();
  std::set<std::string> known = chain;
  for (const Setting& s : settings()) known.insert(std::string(s.name));
  const std::vector<DocRow> rows = docRows(text, known);
  for (const Setting& s : settings()) {
    if (s.syntax == Syntax::awsChain || (s.syntax == Syntax::testAid && !withTestAids)) continue;
    const std::string name(s.name);
    std::vector<const DocRow*> found;
    for (const DocRow& r : rows)
      if (std::count(r.names.begin(), r.names.end(), name)) found.push_back(&r);
    if (found.empty()) faults.push_back(path + ": no row for " + name);
    else if (found.size() > 1) faults.push_back(path + ": " + name + " has " + std::to_string(found.size()) + " rows");
    else if (found[0]->names.size() != 1) faults.push_back(path + ":" + std::to_string(found[0]->line) + ": " + name + " shares its row");
    else if (found[0]->defaultCell != defaultText(s))
      faults.push_back(path + ":" + std::to_string(found[0]->line) + ": " + name + " defaults to " + defaultText(s) +
                       ", the row says " + found[0]->defaultCell);
  }
  for (const DocRow& r : rows) {
    if (r.names.empty()) faults.push_back(path + ":" + std::to_string(r.line) + ": a row that names no variable");
    for (const std::string& n : r.names)
      if (!known.count(n)) faults.push_back(path + ":" + std::to_string(r.line) + ": " + n + " is read by nothing");
  }
  return faults;
}

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

}  // namespace

TEST(SettingsTest, ReadmeAndConfigurationDocAgreeWithTheTable) {
  EXPECT_EQ(lines(disagreements("README.md", readSource("README.md"), false)), "");
  const std::string doc = readSource("docs/configuration.md");
  EXPECT_EQ(lines(disagreements("docs/configuration.md", doc, true)), "");
  // It also describes every variable of the AWS chain and the proxies.
  std::set<std::string> described;
  for (const DocRow& r : docRows(doc, chainNames())) described.insert(r.names.begin(), r.names.end());
  for (const std::string& n : chainNames()) EXPECT_TRUE(described.count(n)) << "docs/configuration.md: no row for " << n;
}

// The check itself: a row gone, a default changed, a row that names a setting
// nothing reads, each found.
TEST(SettingsTest, DisagreementsFound) {
  const std::string readme = readSource("README.md");
  auto without = [&](const std::string& needle, const std::string& by) {
    std::string t = readme;
    const size_t at = t.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    if (at != std::string::npos) t.replace(at, needle.size(), by);
    return disagreements("README.md", t, false);
  };
  auto rowOf = [&](const std::string& name) {
    const size_t at = readme.find("| `" + name + "` |");
    return readme.substr(at, readme.find('\n', at) - at + 1);
  };
  EXPECT_EQ(lines(without(rowOf("BUCKETDESK_FORM_MEMORY"), "")), "README.md: no row for BUCKETDESK_FORM_MEMORY\n");
  auto changed = without("| `SERVER_ADDR` | `:8080` |", "| `SERVER_ADDR` | `:8081` |");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find("SERVER_ADDR defaults to `:8080`, the row says `:8081`"), std::string::npos) << changed[0];
  auto unknown = without("| `SERVER_ADDR` |", "| `BUCKETDESK_NOTHING` | x | y |\n| `SERVER_ADDR` |");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("BUCKETDESK_NOTHING is read by nothing"), std::string::npos) << unknown[0];
}

// loadConfig reads the environment by the table and nothing beside it, so
// that a setting cannot be read without a row (and so without docs).
TEST(SettingsTest, LoadConfigReadsOnlyTheTable) {
  std::set<std::string> asked;
  auto base = bucketdesk::testing::envOf({{"AWS_REGION", "r"}, {"S3_BUCKET", "b"}});
  text::EnvLookup recording = [&](const char* name) -> std::optional<std::string> {
    asked.insert(name);
    return base(name);
  };
  ASSERT_FALSE(loadConfig(recording).err);
  std::set<std::string> rows;
  for (const Setting& s : settings()) {
    EXPECT_TRUE(rows.insert(std::string(s.name)).second) << s.name << " has two rows";
    if (s.syntax != Syntax::awsChain) {
      EXPECT_TRUE(asked.count(std::string(s.name))) << s.name << " is not read";
    }
    EXPECT_EQ(s.syntax == Syntax::testAid, s.name.starts_with("BUCKETDESK_TEST_")) << s.name;
  }
  for (const std::string& n : asked) EXPECT_TRUE(rows.count(n)) << n << " is read without a row";
}

// The layer a row names is the record its field is in.
TEST(SettingsTest, EachRowFillsItsLayersRecord) {
  AppConfig c;
  auto within = [](const void* p, const auto& record) {
    const char* at = static_cast<const char*>(p);
    const char* begin = reinterpret_cast<const char*>(&record);
    return at >= begin && at < begin + sizeof record;
  };
  for (const Setting& s : settings()) {
    const void* at = std::visit(
        [&](auto get) -> const void* {
          if constexpr (std::is_same_v<decltype(get), std::monostate>) return &c.storage.env;
          else return &get(c);
        },
        s.field);
    const bool inIt = s.layer == Layer::server    ? within(at, c.server)
                      : s.layer == Layer::storage ? within(at, c.storage)
                                                  : within(at, c.api);
    EXPECT_TRUE(inIt) << s.name;
  }
}
