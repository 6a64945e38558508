/*
 * Collects host names from an ssh configuration by reading it line by line and descending into
 * each Include where it stands. words_of splits a line, read() acts on Host and Include lines and
 * passes over other keywords, and include() calls read() again one level deeper. File access goes
 * through ConfigFiles, so the same walk runs over the real files or over any other source.
 */
#include "remote/ssh_config.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/user_files.hpp"

namespace tidewatch {
namespace {

// ssh's own limit on nested Include.
constexpr int kMaxIncludeDepth = 16;

// Only `word` is lowered, so `keyword` must be given in lower case. The sizes are compared first
// because std::equal would otherwise read past a shorter keyword.
bool same_keyword(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() &&
         std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A config line's words: the keyword, then its arguments. White space
// separates them, `=` may stand after the keyword, double quotes keep white
// space inside one word, and a word that begins with `#` begins a comment.
std::vector<std::string> words_of(std::string_view line) {
  // Counting the carriage return as a blank keeps it off the last word of a line that ends in CR
  // LF.
  constexpr std::string_view kBlanks = " \t\r";
  constexpr auto kNotFound = std::string_view::npos;
  std::vector<std::string> words;
  std::size_t i = line.find_first_not_of(kBlanks);
  if (i == kNotFound || line[i] == '#') return words;
  const std::size_t keyword_end = std::min(line.find_first_of(" \t\r=", i), line.size());
  words.emplace_back(line.substr(i, keyword_end - i));
  i = line.find_first_not_of(kBlanks, keyword_end);
  // In `Host=web` the keyword ends at 4, where the `=` stands, and the first argument begins at 5.
  if (i != kNotFound && line[i] == '=') i = line.find_first_not_of(kBlanks, i + 1);
  while (i != kNotFound && line[i] != '#') {
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == kNotFound) break;  // ssh refuses the line
      words.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t end = std::min(line.find_first_of(kBlanks, i), line.size());
      words.emplace_back(line.substr(i, end - i));
      i = end;
    }
    i = line.find_first_not_of(kBlanks, i);
  }
  return words;
}

class HostCollector {
 public:
  HostCollector(std::string home, const ConfigFiles& files)
      : home_(std::move(home)), ssh_directory_(home_ + "/.ssh"), files_(files) {}

  void read(const std::string& path, int depth) {
    // The main file has depth 0, so sixteen levels of Include are read below it and the
    // seventeenth is not.
    if (depth > kMaxIncludeDepth) return;
    // reading_ holds only the files open at this moment. A file included twice in a row is
    // therefore read twice, and add_host drops the repeated names.
    if (std::find(reading_.begin(), reading_.end(), path) != reading_.end()) return;
    const auto text = files_.read(path);
    if (!text) return;
    reading_.push_back(path);
    std::string_view rest(*text);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::vector<std::string> words = words_of(rest.substr(0, end));
      // A last line without a line feed has `end` equal to the size, and remove_prefix must not go
      // one past it.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (words.size() < 2) continue;
      if (same_keyword(words[0], "host")) {
        for (std::size_t i = 1; i < words.size(); ++i) add_host(words[i]);
      } else if (same_keyword(words[0], "include")) {
        for (std::size_t i = 1; i < words.size(); ++i) include(words[i], depth);
      }
    }
    reading_.pop_back();
  }

  std::vector<std::string> take() { return std::move(hosts_); }

 private:
  void add_host(const std::string& pattern) {
    if (pattern.empty() || pattern.find_first_of("*?!") != std::string::npos) return;
    if (std::find(hosts_.begin(), hosts_.end(), pattern) != hosts_.end()) return;
    hosts_.push_back(pattern);
  }

  void include(const std::string& argument, int depth) {
    std::string pattern;
    if (argument.starts_with("~/")) {
      // Dropping only the `~` keeps the slash, so `~/x` becomes `home_` followed by `/x`.
      pattern = home_ + argument.substr(1);
    } else if (argument.starts_with('/')) {
      pattern = argument;
    } else {
      pattern = ssh_directory_ + "/" + argument;
    }
    for (const std::string& path : files_.match(pattern)) read(path, depth + 1);
  }

  std::string home_;
  std::string ssh_directory_;
  // A reference, so the ConfigFiles must outlive the collector.
  const ConfigFiles& files_;
  std::vector<std::string> reading_;  // the Include chain, to pass over a loop
  std::vector<std::string> hosts_;
};

}  // namespace

std::vector<std::string> ssh_config_hosts(const std::string& home, const ConfigFiles& files) {
  HostCollector collector(home, files);
  collector.read(home + "/.ssh/config", 0);
  return collector.take();
}

std::vector<std::string> ssh_config_hosts(const std::string& home) {
  const ConfigFiles files{
      .read = [](const std::string& path) -> std::optional<std::string> {
        auto text = read_file_text(path);
        if (!text) return std::nullopt;
        return std::move(*text);
      },
      .match = [](const std::string& pattern) { return paths_matching(pattern); },
  };
  return ssh_config_hosts(home, files);
}

}  // namespace tidewatch
