/*
 * Turns the arguments after the program name into exactly one Command alternative, and builds the
 * usage text from the same word table the parser matches against. The table is kept in the order
 * of Command's alternatives, so commandWord and wordsOf look up a word by alternative index. parse
 * first tries the commands whose shape is fixed by their argument count, then hands option-taking
 * commands to per-command parsers that walk their options with OptionReader. Every refusal goes
 * through fail, which throws RecorderFailure::badArguments, so no half-built Command is ever
 * returned.
 */
#include "recorder/cli/command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "recorder/cli/recorder_failure.h"

namespace pellora {

namespace {

// The words that name each command, in the order of Command's alternatives: what the parser
// matches and what the usage lists. Only the self-test takes a second, fixed word.
struct CommandWords {
  std::string_view word;
  // Empty for every entry but the self-test: usageText appends it only when non-empty, and parse
  // requires it as the self-test's only argument.
  std::string_view second = {};
};
// commandWord indexes this table by command.index() and wordsOf by alternativeIndex, so entries
// must follow Command's alternatives one for one; the static_assert below catches only a
// difference in count, not two swapped entries.
constexpr CommandWords kCommandWords[] = {{"disk-protection"},
                                          {"convert"},
                                          {"record"},
                                          {"watch-mic"},
                                          {"watch-meeting"},
                                          {"ax-trust"},
                                          {"screen-access"},
                                          {"watch-screen"},
                                          {"pick-and-capture"},
                                          {"version"},
                                          {"devices"},
                                          {"permissions"},
                                          {"request-mic"},
                                          {"self-test", "system-audio"},
                                          {"power"},
                                          {"displays"}};
static_assert(std::size(kCommandWords) == std::variant_size_v<Command>);

// Walks the alternatives at compile time and yields the first index whose type is C, e.g. 9 for
// cmd::Version, which picks "version" from the table; a C outside Command runs past the last
// alternative and fails to compile.
template <class C, size_t index = 0>
constexpr size_t alternativeIndex() {
  if constexpr (std::is_same_v<std::variant_alternative_t<index, Command>, C>) {
    return index;
  } else {
    return alternativeIndex<C, index + 1>();
  }
}

template <class C>
constexpr CommandWords wordsOf = kCommandWords[alternativeIndex<C>()];

// Whether `word` is the command word of C.
template <class C>
bool names(const std::string& word) {
  return word == wordsOf<C>.word;
}

constexpr std::string_view kHelpWords[] = {"--help", "-h", "help"};

// A constexpr double loop over every help word and every first command word, so the static_assert
// below is checked at compile time.
constexpr bool helpWordIsACommandWord() {
  for (std::string_view help : kHelpWords) {
    for (const CommandWords& words : kCommandWords) {
      if (words.word == help) return true;
    }
  }
  return false;
}
static_assert(!helpWordIsACommandWord(), "asking for help must never be taken for a command");

}  // namespace

// Gives only the first word, so the system-audio self-test yields "self-test".
std::string_view commandWord(const Command& command) { return kCommandWords[command.index()].word; }

std::string usageText() {
  std::vector<std::string> forms;
  for (const CommandWords& words : kCommandWords) {
    std::string form(words.word);
    if (!words.second.empty()) form.append(" ").append(words.second);
    forms.push_back(std::move(form));
  }
  // The usage lists the forms alphabetically rather than in table order, with a second word kept
  // as part of its form ("self-test system-audio").
  std::sort(forms.begin(), forms.end());

  // The list wraps before 80 columns, its later lines aligned under its first item.
  std::string text = "usage: pellora-recorder <command> [options]\ncommands:";
  // The length of the last line, "commands:", which is 9, so wrapped lines start with 9 spaces and
  // then the item's own leading space, putting every item in the same column.
  const size_t indent = text.size() - text.rfind('\n') - 1;
  size_t column = indent;
  for (size_t i = 0; i < forms.size(); ++i) {
    std::string item = forms[i];
    // Every item but the last carries its comma, which is counted in the width check below.
    if (i + 1 < forms.size()) item += ',';
    // Counts the leading space and the item: at column 75, "version," (8 characters) gives 75 + 1
    // + 8 = 84 > 80, so the line wraps and the column becomes 9 + 1 + 8 = 18. An item longer than
    // the line still goes on a line of its own.
    if (column + 1 + item.size() > 80) {
      text += '\n';
      text.append(indent, ' ');
      column = indent;
    }
    text += ' ';
    text += item;
    column += 1 + item.size();
  }
  text +=
      "\ncommand reference: docs/commands.md in the sources; `man pellora-recorder` once "
      "installed";
  return text;
}

namespace {

using Arguments = std::vector<std::string>;

// Single spaces between arguments; an empty range gives an empty string. It echoes the command
// line in "unknown command" errors.
std::string joined(Arguments::const_iterator begin, Arguments::const_iterator end) {
  std::string text;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) text += ' ';
    text += *it;
  }
  return text;
}

// Being [[noreturn]] lets the value-returning parsers below end on a call to fail with no return
// statement.
[[noreturn]] void fail(std::string detail) {
  throw RecorderFailure::badArguments(std::move(detail));
}

// rfind from position 0 tests only the prefix, so "-5" or "-h" is not taken for an option, and
// "--exclude-pid -5" passes -5 as a value.
bool startsWithDashes(const std::string& text) { return text.rfind("--", 0) == 0; }

// Walks an option list; `value` consumes the argument after the option.
class OptionReader {
 public:
  // next_ starts at 1 to skip the command word in args[0]. args_ is a reference, so the arguments
  // must outlive the reader.
  explicit OptionReader(const Arguments& arguments) : args_(arguments), next_(1) {}

  bool done() const { return next_ >= args_.size(); }
  // No bounds check: callers test done() first, as every loop below does.
  const std::string& take() { return args_[next_++]; }

  const std::string& value(const std::string& option) {
    // An argument starting with "--" is refused as a value, so "--out --mic x" fails with "--out
    // needs a value" instead of taking "--mic" as the path; a value can therefore never begin with
    // "--".
    if (done() || startsWithDashes(args_[next_])) fail(option + " needs a value");
    return take();
  }

  template <class Int>
  Int integer(const std::string& option) {
    const std::string& text = value(option);
    if (auto number = parseInteger<Int>(text)) return *number;
    fail(option + " " + text + " is not a number");
  }

  double decimal(const std::string& option) {
    const std::string& text = value(option);
    if (auto number = parseDecimal(text)) return *number;
    fail(option + " " + text + " is not a number");
  }

 private:
  // An optional sign, then decimal digits only, within the type's range.
  template <class Int>
  static std::optional<Int> parseInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    // Only one sign is taken, so "+-5" fails the digit check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude wide enough to hold the most negative value.
    unsigned long long magnitude = 0;
    // A magnitude beyond unsigned long long makes from_chars report out of range, which is refused
    // here.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const auto max = static_cast<unsigned long long>(std::numeric_limits<Int>::max());
    if (negative) {
      // max + 1 is the magnitude of the most negative value and is returned as min() directly,
      // since for int64_t it does not fit in long long and cannot be negated there. For int32_t,
      // "-2147483648" gives min and "-2147483649" is refused.
      if (magnitude > max + 1) return std::nullopt;
      return magnitude == max + 1 ? std::numeric_limits<Int>::min()
                                  : static_cast<Int>(-static_cast<long long>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<Int>(magnitude);
  }

  // The C library's text-to-double form (decimal, exponent, hexadecimal, inf, nan), which
  // must consume the whole text; leading white space is refused, not skipped.
  static std::optional<double> parseDecimal(const std::string& text) {
    // strtod itself skips leading white space, so " 5" is refused here; the end check refuses
    // trailing text such as "5x". Texts like "inf" or "nan" pass and are left to the callers'
    // range checks.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
      return std::nullopt;
    }
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return number;
  }

  const Arguments& args_;
  size_t next_;
};

constexpr auto kIntervalRange = "--interval-ms must be 250 to 10000";

// The inclusive range 250 to 10000 applies to every interval option: 249 fails with the fixed
// message, 250 passes; text that is not a number fails earlier with the reader's own message.
int64_t interval(OptionReader& reader, const std::string& option) {
  const int64_t value = reader.integer<int64_t>(option);
  if (value < 250 || value > 10000) fail(kIntervalRange);
  return value;
}

// Repeated options are allowed: for single values the last one wins (including --system-audio
// against --no-system-audio), while each --exclude-pid adds one process id. Only --out is
// required; everything else keeps RecordOptions' defaults.
RecordOptions parseRecord(const Arguments& args) {
  RecordOptions options;
  bool hasOut = false;
  OptionReader reader(args);
  while (!reader.done()) {
    const std::string& option = reader.take();
    if (option == "--system-audio") {
      options.systemAudio = true;
    } else if (option == "--no-system-audio") {
      options.systemAudio = false;
    } else if (option == "--out") {
      options.out = reader.value(option);
      hasOut = true;
    } else if (option == "--mic") {
      options.mic = reader.value(option);
    } else if (option == "--exclude-pid") {
      options.excludePIDs.push_back(reader.integer<int32_t>(option));
    } else if (option == "--levels-hz") {
      const double value = reader.decimal(option);
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // along with infinity.
      if (!(value >= 1 && value <= 60)) fail("--levels-hz must be 1 to 60");
      options.levelsHz = value;
    } else if (option == "--max-hours") {
      const double value = reader.decimal(option);
      // 0 is excluded and 6 included.
      if (!(value > 0 && value <= 6)) fail("--max-hours must be above 0 and at most 6");
      options.maxHours = value;
    } else {
      fail("unknown option " + option);
    }
  }
  if (!hasOut) fail("record needs --out <path>");
  return options;
}

// With no options the default interval stands.
WatchMicOptions parseWatchMic(const Arguments& args) {
  WatchMicOptions options;
  OptionReader reader(args);
  while (!reader.done()) {
    const std::string& option = reader.take();
    if (option == "--interval-ms") {
      options.intervalMs = interval(reader, option);
    } else {
      fail("unknown option " + option);
    }
  }
  return options;
}

WatchMeetingOptions parseWatchMeeting(const Arguments& args) {
  WatchMeetingOptions options;
  bool hasApp = false;
  OptionReader reader(args);
  while (!reader.done()) {
    const std::string& option = reader.take();
    if (option == "--app") {
      const std::string& name = reader.value(option);
      const auto app = meetingAppFromRaw(name);
      // An unrecognized name fails, with that name echoed in the message.
      if (!app) fail("--app must be teams, zoom or meet, not " + name);
      options.app = *app;
      hasApp = true;
    } else if (option == "--interval-ms") {
      options.intervalMs = interval(reader, option);
    } else {
      fail("unknown option " + option);
    }
  }
  // The flag is needed because options.app has a default, so a missing --app cannot be seen from
  // the value itself.
  if (!hasApp) fail("watch-meeting needs --app teams|zoom|meet");
  return options;
}

WatchScreenOptions parseWatchScreen(const Arguments& args) {
  WatchScreenOptions options;
  bool hasOutDir = false;
  OptionReader reader(args);
  while (!reader.done()) {
    const std::string& option = reader.take();
    if (option == "--pid") {
      const int32_t pid = reader.integer<int32_t>(option);
      // Parse failures get the reader's message; a parsed value of 0 or below gets this one. Each
      // --pid adds one more id.
      if (pid <= 0) fail("--pid must be a process id, not " + std::to_string(pid));
      options.pids.push_back(pid);
    } else if (option == "--app") {
      options.app = reader.value(option);
    } else if (option == "--out-dir") {
      options.outDir = reader.value(option);
      hasOutDir = true;
    } else if (option == "--title-pattern") {
      options.titlePatterns.push_back(reader.value(option));
    } else if (option == "--exclude-title-pattern") {
      options.excludeTitlePatterns.push_back(reader.value(option));
    } else if (option == "--interval-ms") {
      options.intervalMs = interval(reader, option);
    } else if (option == "--grant") {
      const std::string& token = reader.value(option);
      // The reader already refuses a missing value or one starting with dashes; this also refuses
      // an explicitly empty argument.
      if (token.empty()) fail("--grant needs a restore token");
      options.grant = token;
    } else {
      fail("unknown option " + option);
    }
  }
  // Either one missing gives the same message naming both.
  if (!hasOutDir || options.pids.empty()) {
    fail("watch-screen needs --pid <pid> and --out-dir <folder>");
  }
  // The patterns are compiled, and a bad one refused, by the screens family's module, which
  // carries the regular-expression engine (compiledTitlePatterns); the program itself does not.
  return options;
}

// Walks the options by hand instead of with OptionReader: any unknown option, or --out or
// --owner-window with no value after it, fails as an unknown command that echoes every argument
// after the word. The value of --owner-window is skipped unused, and the last --out wins; e.g.
// "--out a.jpg --keep-grant" gives {a.jpg, true}.
cmd::PickAndCapture parsePickAndCapture(const Arguments& args) {
  std::optional<FileLocation> out;
  bool keepGrant = false;
  const auto refuse = [&] {
    fail("unknown command: pick-and-capture " + joined(args.begin() + 1, args.end()));
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--keep-grant") {
      keepGrant = true;
      continue;
    }
    if ((option != "--out" && option != "--owner-window") || i + 1 >= args.size() ||
        startsWithDashes(args[i + 1])) {
      refuse();
    }
    if (option == "--out") out = args[i + 1];
    ++i;
  }
  if (!out) fail("pick-and-capture needs --out <file>");
  return {*out, keepGrant};
}

}  // namespace

// Order matters. The bare forms are tried first, so ax-trust and screen-access with no argument
// get false. The fixed shapes come next, and the option-taking parsers get the whole list last. A
// fixed-shape word with the wrong shape falls through to the final error: "convert a" and "version
// extra" both fail as unknown commands.
Command CommandLineParser::parse(const Arguments& args) {
  if (args.empty()) fail("no command");
  const std::string& first = args[0];
  const size_t rest = args.size() - 1;

  if (rest == 0) {
    if (names<cmd::Version>(first)) return cmd::Version{};
    if (names<cmd::Devices>(first)) return cmd::Devices{};
    if (names<cmd::Permissions>(first)) return cmd::Permissions{};
    if (names<cmd::RequestMic>(first)) return cmd::RequestMic{};
    if (names<cmd::Power>(first)) return cmd::Power{};
    if (names<cmd::Displays>(first)) return cmd::Displays{};
    if (names<cmd::AXTrust>(first)) return cmd::AXTrust{false};
    if (names<cmd::ScreenAccess>(first)) return cmd::ScreenAccess{false};
  }
  if (names<cmd::DiskProtection>(first) && rest == 2 && args[1] == "--path") {
    return cmd::DiskProtection{args[2]};
  }
  if (names<cmd::SelfTestSystemAudio>(first) && rest == 1 &&
      args[1] == wordsOf<cmd::SelfTestSystemAudio>.second) {
    return cmd::SelfTestSystemAudio{};
  }
  // Any two arguments are taken as input and output, including ones that start with dashes.
  if (names<cmd::Convert>(first) && rest == 2) return cmd::Convert{args[1], args[2]};
  if (names<cmd::AXTrust>(first) && rest == 1 && args[1] == "--prompt") return cmd::AXTrust{true};
  if (names<cmd::ScreenAccess>(first) && rest == 1 && args[1] == "--request") {
    return cmd::ScreenAccess{true};
  }
  // A bare "record" also arrives here and fails with "record needs --out <path>".
  if (names<cmd::Record>(first)) return cmd::Record{parseRecord(args)};
  if (names<cmd::WatchMic>(first)) return cmd::WatchMic{parseWatchMic(args)};
  if (names<cmd::WatchMeeting>(first)) return cmd::WatchMeeting{parseWatchMeeting(args)};
  if (names<cmd::WatchScreen>(first)) return cmd::WatchScreen{parseWatchScreen(args)};
  if (names<cmd::PickAndCapture>(first)) return parsePickAndCapture(args);

  fail("unknown command: " + joined(args.begin(), args.end()));
}

// Only the first argument is compared. An empty list is not a request for help, so parse then
// reports "no command".
bool CommandLineParser::asksForHelp(const Arguments& args) {
  return !args.empty() &&
         std::find(std::begin(kHelpWords), std::end(kHelpWords), args[0]) != std::end(kHelpWords);
}

}  // namespace pellora
