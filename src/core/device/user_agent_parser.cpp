#include "core/device/user_agent_parser.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

// uap-core's placeholders go up to $9, so ten slots (the whole match and nine groups) suffice.
constexpr int kMaxGroups = 10;

struct CompiledRule {
  const RE2* regex = nullptr;  // owned by the table's filter
  int slots = 0;
  std::array<std::optional<std::string>, 5> replacement;
};

class Match {
 public:
  // uap-core expressions are unanchored searches.
  bool Run(const CompiledRule& rule, std::string_view text) {
    groups_.fill(re2::StringPiece());  // a group past this rule's count must read as unmatched
    return rule.regex->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                             RE2::UNANCHORED, groups_.data(), rule.slots);
  }

  std::string_view Group(int n) const {
    if (n < 0 || n >= kMaxGroups || groups_[n].data() == nullptr) {
      return {};
    }
    return {groups_[n].data(), groups_[n].size()};
  }

  // Replaces $1..$9 with the groups (an unmatched group gives nothing).
  std::string Substitute(std::string_view pattern) const {
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '$' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
          pattern[i + 1] <= '9') {
        out += Group(pattern[i + 1] - '0');
        ++i;
      } else {
        out += pattern[i];
      }
    }
    return out;
  }

  // The replacement when the rule gives one, else the group: both trimmed.
  std::string Field(const CompiledRule& rule, std::size_t slot, int group) const {
    if (rule.replacement[slot]) {
      return std::string(TrimSpace(Substitute(*rule.replacement[slot])));
    }
    return std::string(TrimSpace(Group(group)));
  }

 private:
  std::array<re2::StringPiece, kMaxGroups> groups_{};
};

// Finds which of many lower-case literal strings occur in a text: the strings are bucketed by
// their first two bytes, so each text position is compared only with the few strings that
// start like it.
class AtomScanner {
 public:
  void Build(const std::vector<std::string>& atoms) {
    atoms_ = atoms;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      const std::string& atom = atoms_[i];
      if (atom.empty() || HasNonAscii(atom)) {
        // The scan lowers ASCII only; assuming such an atom present can only admit more
        // candidates, never lose a match.
        always_.push_back(static_cast<int>(i));
      } else if (atom.size() == 1) {
        single_[static_cast<unsigned char>(atom[0])].push_back(static_cast<int>(i));
      } else {
        pairs_[Key(atom[0], atom[1])].push_back(static_cast<int>(i));
      }
    }
  }

  // The indices of the atoms found in text, each once.
  std::vector<int> Scan(std::string_view text) const {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
    std::vector<char> seen(atoms_.size(), 0);
    std::vector<int> found = always_;
    const auto add = [&](int id) {
      if (!seen[static_cast<std::size_t>(id)]) {
        seen[static_cast<std::size_t>(id)] = 1;
        found.push_back(id);
      }
    };
    const std::string_view view(lower);
    for (std::size_t pos = 0; pos < view.size(); ++pos) {
      for (int id : single_[static_cast<unsigned char>(view[pos])]) {
        add(id);
      }
      if (pos + 1 >= view.size()) {
        break;
      }
      const auto bucket = pairs_.find(Key(view[pos], view[pos + 1]));
      if (bucket == pairs_.end()) {
        continue;
      }
      for (int id : bucket->second) {
        const std::string& atom = atoms_[static_cast<std::size_t>(id)];
        if (!seen[static_cast<std::size_t>(id)] && view.compare(pos, atom.size(), atom) == 0) {
          add(id);
        }
      }
    }
    return found;
  }

 private:
  static std::uint16_t Key(char a, char b) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(a) << 8) |
                                      static_cast<unsigned char>(b));
  }
  static bool HasNonAscii(const std::string& s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }

  std::vector<std::string> atoms_;
  std::vector<int> always_;
  std::array<std::vector<int>, 256> single_;
  std::unordered_map<std::uint16_t, std::vector<int>> pairs_;
};

// One uap-core table. Trying its expressions one by one costs about a millisecond per agent.
// FilteredRE2 derives from each expression the literal strings ("atoms") a match must contain;
// a scan for the atoms leaves the few expressions that can match at all, and those are tried in
// table order, so the first matching rule still wins.
struct RuleTable {
  std::unique_ptr<re2::FilteredRE2> filter = std::make_unique<re2::FilteredRE2>();
  std::vector<CompiledRule> rules;  // index = the filter's id
  AtomScanner scanner;

  int FirstMatch(std::string_view text, Match& m) const {
    if (rules.empty()) {
      return -1;
    }
    std::vector<int> candidates;
    filter->AllPotentials(scanner.Scan(text), &candidates);
    std::sort(candidates.begin(), candidates.end());
    for (int id : candidates) {
      if (m.Run(rules[static_cast<std::size_t>(id)], text)) {
        return id;
      }
    }
    return -1;
  }
};

RuleTable Compile(std::span<const ua::UaRule> rules, std::size_t& skipped) {
  RuleTable table;
  for (const ua::UaRule& rule : rules) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!rule.caseInsensitive);
    int id = -1;
    if (table.filter->Add(rule.regex, options, &id) != RE2::NoError) {
      ++skipped;
      continue;
    }
    CompiledRule compiled;
    compiled.regex = &table.filter->GetRE2(id);
    compiled.slots = std::min(compiled.regex->NumberOfCapturingGroups() + 1, kMaxGroups);
    for (std::size_t i = 0; i < rule.replacement.size(); ++i) {
      if (rule.replacement[i] != nullptr) {
        compiled.replacement[i] = rule.replacement[i];
      }
    }
    table.rules.push_back(std::move(compiled));
  }
  if (!table.rules.empty()) {
    std::vector<std::string> atoms;
    table.filter->Compile(&atoms);
    table.scanner.Build(atoms);
  }
  return table;
}

}  // namespace

struct UserAgentParser::Impl {
  RuleTable browser;
  RuleTable os;
  RuleTable device;
  std::size_t skipped = 0;
};

UserAgentParser::UserAgentParser(std::span<const ua::UaRule> browserRules,
                                 std::span<const ua::UaRule> osRules,
                                 std::span<const ua::UaRule> deviceRules)
    : impl_(std::make_unique<Impl>()) {
  impl_->browser = Compile(browserRules, impl_->skipped);
  impl_->os = Compile(osRules, impl_->skipped);
  impl_->device = Compile(deviceRules, impl_->skipped);
  if (impl_->skipped > 0) {
    log::Debug("skipped user-agent expressions that RE2 cannot compile",
               {{"count", std::to_string(impl_->skipped)}});
  }
}

UserAgentParser::~UserAgentParser() = default;

std::size_t UserAgentParser::SkippedRules() const {
  return impl_->skipped;
}

UserAgentInfo UserAgentParser::Parse(std::string_view userAgent) const {
  UserAgentInfo info;
  Match m;

  if (const int i = impl_->browser.FirstMatch(userAgent, m); i >= 0) {
    const CompiledRule& rule = impl_->browser.rules[i];
    std::string family = m.Field(rule, 0, 1);
    if (!family.empty()) {
      info.Browser.Family = std::move(family);
    }
    info.Browser.Major = m.Field(rule, 1, 2);
    info.Browser.Minor = m.Field(rule, 2, 3);
    info.Browser.Patch = m.Field(rule, 3, 4);
  }

  if (const int i = impl_->os.FirstMatch(userAgent, m); i >= 0) {
    const CompiledRule& rule = impl_->os.rules[i];
    std::string family = m.Field(rule, 0, 1);
    if (!family.empty()) {
      info.Os.Family = std::move(family);
    }
    info.Os.Major = m.Field(rule, 1, 2);
    info.Os.Minor = m.Field(rule, 2, 3);
    info.Os.Patch = m.Field(rule, 3, 4);
    info.Os.PatchMinor = m.Field(rule, 4, 5);
  }

  if (const int i = impl_->device.FirstMatch(userAgent, m); i >= 0) {
    const CompiledRule& rule = impl_->device.rules[i];
    std::string family = m.Field(rule, 0, 1);
    if (!family.empty()) {
      info.Device.Family = std::move(family);
    }
    // A brand comes only from a replacement; the model defaults to the first group.
    if (rule.replacement[1]) {
      info.Device.Brand = m.Field(rule, 1, 0);
    }
    info.Device.Model = m.Field(rule, 2, 1);
  }
  return info;
}

const UserAgentParser& DefaultUserAgentParser() {
  static const UserAgentParser parser(ua::BrowserRules(), ua::OsRules(), ua::DeviceRules());
  return parser;
}

namespace {

// Two generations: a hit in the older one moves the entry forward, and when the newer one is
// full the older one is dropped whole. That keeps recently seen agents at a bounded size
// without per-entry bookkeeping.
class UserAgentCache {
 public:
  std::optional<UserAgentInfo> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = current_.find(key); it != current_.end()) {
      return it->second;
    }
    if (auto it = previous_.find(key); it != previous_.end()) {
      UserAgentInfo info = it->second;
      InsertLocked(key, info);
      return info;
    }
    return std::nullopt;
  }

  void Insert(const std::string& key, const UserAgentInfo& info) {
    std::lock_guard lock(mutex_);
    InsertLocked(key, info);
  }

 private:
  static constexpr std::size_t kGeneration = 512;

  void InsertLocked(const std::string& key, const UserAgentInfo& info) {
    if (current_.size() >= kGeneration) {
      previous_ = std::move(current_);
      current_.clear();
    }
    current_.insert_or_assign(key, info);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, UserAgentInfo> current_;
  std::unordered_map<std::string, UserAgentInfo> previous_;
};

// Longer headers are parsed every time rather than allowed to fill the cache.
constexpr std::size_t kMaxCachedLength = 1024;

}  // namespace

UserAgentInfo DescribeUserAgent(std::string_view userAgent) {
  static UserAgentCache cache;
  if (userAgent.size() > kMaxCachedLength) {
    return DefaultUserAgentParser().Parse(userAgent);
  }
  const std::string key(userAgent);
  if (auto hit = cache.Find(key)) {
    return *hit;
  }
  UserAgentInfo info = DefaultUserAgentParser().Parse(userAgent);
  cache.Insert(key, info);
  return info;
}

}  // namespace quillora::core
