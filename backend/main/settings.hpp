// Every setting the service reads, in one table: its name, the layer whose
// options record it fills, how its value is taken, its default and what it
// means. loadConfig reads the environment by this table, the README and
// docs/configuration.md show it (tests/unit/main_settings_test.cpp holds them
// to it), and a new setting is a row here.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk {

struct AppConfig;

// Whose options record a setting fills.
enum class Layer { server, storage, api };

// How a value is taken. All but `path` and `testAid` are trimmed of white space
// first, so that unset, empty and blank are the same and keep the default.
enum class Syntax {
  text,      // as given
  required,  // as given; empty ends start-up with "<name> is required"
  prefix,    // then every "/" at the start and at the end removed (a blank laid bare stays)
  flag,      // true exactly when it equals "true" in any letter case
  path,      // as it stands, not trimmed; empty keeps the default
  names,     // comma-separated; each name trimmed, empty entries dropped
  bytes,     // decimal digits, optionally K/KiB, M/MiB or G/GiB
  whole,     // decimal digits, from `least` to `most`
  secret,    // at least `least` bytes; unset, random bytes drawn at each start
  awsChain,  // the standard AWS settings: the lookup itself goes to storage, whose
             // shared config loader and credential chain read them by the names in
             // storage/aws_variables.hpp (and http/proxy.hpp)
  // Not for a deployment: lets the tests shorten a limit. Only a whole number (as
  // strtoll reads it: leading blanks and a sign pass) from `least` up to below
  // the default counts; anything else keeps the default.
  testAid,
};

// Where a setting's value goes in AppConfig.
template <class T>
using FieldOf = T& (*)(AppConfig&);
// A duration that may be unset (std::optional<seconds>) is a whole number of seconds.
using Field = std::variant<std::monostate, FieldOf<std::string>, FieldOf<bool>, FieldOf<int64_t>, FieldOf<size_t>,
                           FieldOf<int>, FieldOf<std::chrono::milliseconds>, FieldOf<std::optional<std::chrono::seconds>>,
                           FieldOf<std::vector<std::string>>>;

struct Setting {
  std::string_view name;
  Layer layer;
  Syntax syntax;
  Field field;
  std::string_view meaning;
  // The default as the docs give it when it is not simply the field's value in a
  // default options record; "{}" stands for that value.
  std::string_view defaultNote = {};
  // The default, when it depends on settings read before (else the field's
  // value in a default options record).
  int64_t (*defaultFrom)(const AppConfig&) = nullptr;
  // whole: the range; secret and testAid: the least value.
  int64_t least = 0;
  int64_t most = 0;
  // whole: what the number counts, for the fatal text ("give <what>, such as <example>");
  // whole and bytes: the example given there (0: the default).
  std::string_view what = {};
  int64_t example = 0;
};

// Every setting, in the order loadConfig reads and checks them: the first
// failing check, in this order, is the one reported.
const std::vector<Setting>& settings();

// The default as the docs show it: "required", "empty", "random", "unset", a value in
// backticks (`:8080`, `false`, `512MiB`, `8`) or the row's note.
std::string defaultText(const Setting& s);

// A byte count in its shortest exact form: 536870912 as 512MiB, 1000 as 1000.
std::string formatBytes(int64_t n);

// Reads the row's variable into cfg. A bad value gives the fatal text and
// leaves the field at its default.
Error readSetting(const Setting& s, const text::EnvLookup& env, AppConfig& cfg);

}  // namespace bucketdesk
