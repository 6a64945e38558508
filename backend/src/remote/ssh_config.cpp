#include "remote/ssh_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "platform/user_files.hpp"
#include "text/printable.hpp"

namespace tidewatch {
namespace {

using Hosts = Expected<std::vector<std::string>, std::string>;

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

  // Nothing when read whole, else why the configuration is refused.
  std::optional<std::string> read(const std::string& path, int depth) {
    if (depth > kMaxIncludeDepth) {
      return "Include is nested more than " + std::to_string(kMaxIncludeDepth) + " deep at " +
             printable(path) + " (ssh refuses it too)";
    }
    if (std::find(reading_.begin(), reading_.end(), path) != reading_.end()) {
      return printable(path) + " includes itself (ssh refuses it too)";
    }
    // Read once: files that include the same glob would otherwise be read
    // again for each path to them, which grows exponentially.
    if (std::find(read_.begin(), read_.end(), path) != read_.end()) return std::nullopt;
    if (read_.size() >= kMaxConfigFiles) {
      return "more than " + std::to_string(kMaxConfigFiles) + " files through Include";
    }
    read_.push_back(path);
    auto text = files_.read(path, kMaxConfigFileBytes);
    if (!text) return text.error();
    if (!*text) return std::nullopt;
    reading_.push_back(path);
    std::string_view rest(**text);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::vector<std::string> words = words_of(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (words.size() < 2) continue;
      if (same_keyword(words[0], "host")) {
        for (std::size_t i = 1; i < words.size(); ++i) add_host(words[i]);
      } else if (same_keyword(words[0], "include")) {
        for (std::size_t i = 1; i < words.size(); ++i) {
          if (auto refused = include(words[i], depth)) return refused;
        }
      }
    }
    reading_.pop_back();
    return std::nullopt;
  }

  std::vector<std::string> take() { return std::move(hosts_); }

 private:
  void add_host(const std::string& pattern) {
    if (pattern.empty() || pattern.find_first_of("*?!") != std::string::npos) return;
    if (std::find(hosts_.begin(), hosts_.end(), pattern) != hosts_.end()) return;
    hosts_.push_back(pattern);
  }

  std::optional<std::string> include(const std::string& argument, int depth) {
    std::string pattern;
    if (argument.starts_with("~/")) {
      pattern = home_ + argument.substr(1);
    } else if (argument.starts_with('/')) {
      pattern = argument;
    } else {
      pattern = ssh_directory_ + "/" + argument;
    }
    for (const std::string& path : files_.match(pattern)) {
      // cppcheck-suppress useStlAlgorithm
      if (auto refused = read(path, depth + 1)) return refused;
    }
    return std::nullopt;
  }

  std::string home_;
  std::string ssh_directory_;
  const ConfigFiles& files_;
  std::vector<std::string> reading_;  // the Include chain, to tell a loop
  std::vector<std::string> read_;     // every file met, to read each once
  std::vector<std::string> hosts_;
};

// A file's content, read without waiting on anything that is no regular
// file: O_NONBLOCK so that a FIFO swapped in after the check still cannot
// hold the open.
Expected<std::optional<std::string>, std::string> read_regular_file(const std::string& path,
                                                                    std::size_t max_bytes) {
  using Result = Expected<std::optional<std::string>, std::string>;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Result(std::nullopt);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    return Result(std::nullopt);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Result::failure(printable(path) + " is not a regular file");
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // The size stat gave may have grown since.
    if (text.size() > max_bytes) {
      ::close(fd);
      return Result::failure(printable(path) + " is larger than " +
                             std::to_string(max_bytes / 1024) + " KiB");
    }
  }
  ::close(fd);
  return Result(std::move(text));
}

}  // namespace

Hosts ssh_config_hosts(const std::string& home, const ConfigFiles& files) {
  HostCollector collector(home, files);
  if (auto refused = collector.read(home + "/.ssh/config", 0)) {
    return Hosts::failure("Cannot read the SSH configuration: " + *refused);
  }
  return collector.take();
}

Hosts ssh_config_hosts(const std::string& home) {
  const ConfigFiles files{
      .read = read_regular_file,
      .match = [](const std::string& pattern) { return paths_matching(pattern); },
  };
  return ssh_config_hosts(home, files);
}

}  // namespace tidewatch
