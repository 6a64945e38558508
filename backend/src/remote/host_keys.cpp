/*
 * Stores a host's key in the user's known hosts file once it proves to be the one whose
 * fingerprint the caller passes, leaving ssh's own formats to ssh and ssh-keygen. accept() drives
 * the work: it resolves ssh's configuration for the host, fetches the offered keys, picks the line
 * with the wanted fingerprint, compares it with the lines already stored and appends it. Between
 * these steps a key travels as a plain known_hosts line. No result is kept from one call to the
 * next; the runner and the settings are held by reference and must outlive the object.
 */
#include "remote/host_keys.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "platform/user_files.hpp"
#include "remote/ssh_failures.hpp"
#include "text/fields.hpp"

namespace tidewatch {
namespace {

// Each program that only looks something up gets this long.
constexpr std::chrono::seconds kLookupTime{10};
constexpr std::size_t kLookupOutput = std::size_t{1} * 1024 * 1024;

// Splits text into the lines that can hold a key, dropping empty ones and those that begin with
// '#', such as the "# Host NAME found" heading of ssh-keygen -F. A last line without a line feed
// still counts. The min() calls keep both cuts within the text there.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && !line.starts_with('#')) lines.emplace_back(line);
  }
  return lines;
}

// A known_hosts line's fields: names, type, key (a marker such as
// @cert-authority first makes it no plain key).
std::array<std::string_view, 3> key_fields(std::string_view line) {
  // The fields are views into `line`, so the string behind it must live as long as they are used.
  std::array<std::string_view, 3> fields;
  split_fields(line, fields, FieldSpaces::blank);
  return fields;
}

// A private directory of its own for a file that must not be the user's
// own known_hosts, removed with the object.
class ScratchDirectory {
 public:
  // A failure leaves path_ empty, which callers must test before they build a file name from it.
  // mkdtemp writes the chosen name over the X's in `pattern`, so the path is taken from there
  // afterwards.
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tidewatch-key-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives the first value under `key`, or an empty string when there is none. The comparison is
// exact, and ssh -G writes option names in lower case, so callers must pass them that way.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& config,
                   std::string_view key) {
  for (const auto& [name, value] : config) {
    if (name == key) return value;
  }
  return {};
}

// Expands only a leading "~/": with the home directory /home/u, "~/.ssh/known_hosts" keeps its
// part from the slash on and becomes "/home/u/.ssh/known_hosts". Other forms, and any path when
// the home directory is not known, come back unchanged.
std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const auto home = own_home_directory();
  return home ? *home + path.substr(1) : path;
}

}  // namespace

HostKeys::HostKeys(ProgramRunner& runner, const SshSettings& settings)
    : runner_(runner), settings_(settings) {}

std::optional<std::vector<std::pair<std::string, std::string>>> HostKeys::resolved_config(
    const SshHost& host) {
  std::vector<std::string> command;
  if (settings_.config_file) command.insert(command.end(), {"-F", *settings_.config_file});
  if (host.port) command.insert(command.end(), {"-p", std::to_string(*host.port)});
  // -G makes ssh print the options it would use and exit without connecting. The "--" keeps a
  // destination that begins with a dash from being read as an option.
  command.insert(command.end(), {"-G", "--", host.destination});
  std::string output;
  const auto ran = runner_.run(
      settings_.ssh, command, [&output](std::string_view piece) { output.append(piece); },
      RunLimits{
          .time_limit = kLookupTime, .output_limit = kLookupOutput, .stop = nullptr, .input = {}});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> config;
  std::string_view rest(output);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t space = line.find(' ');
    // Only the first space separates, so an option that lists several files keeps them all in one
    // value: "userknownhostsfile /a /b" gives the value "/a /b", which stored_keys() splits later.
    if (space == std::string_view::npos) continue;
    config.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return config;
}

Expected<std::vector<std::string>, std::string> HostKeys::offered_keys(const SshHost& host) {
  using Result = Expected<std::vector<std::string>, std::string>;
  const ScratchDirectory scratch;
  if (scratch.path().empty()) return Result::failure("cannot make a temporary directory");
  const std::string known = scratch.path() + "/known_hosts";
  // append_to_file gives back an error rather than a success flag, so a value here means failure.
  if (append_to_file(known, "")) return Result::failure("cannot make a temporary file");
  // ssh's own way to the host (its ProxyCommand or ProxyJump, its
  // HostKeyAlias), with an empty known hosts file of its own that it may
  // add to: the key it is offered lands there. No login: no method but
  // "none", which a server that asks for keys refuses, and nothing to run.
  std::vector<std::string> command;
  if (settings_.config_file) command.insert(command.end(), {"-F", *settings_.config_file});
  // BatchMode keeps ssh from prompting, and accept-new lets it write an unknown key without
  // asking. ControlPath=none matters most: over an existing shared connection there would be no
  // key exchange, and so no key in the file. HashKnownHosts=no keeps the name readable, because
  // accept() searches the stored keys by it. CheckHostIP and UpdateHostKeys are off so that ssh
  // adds no further lines of its own. Options given here win over the configuration file, since
  // ssh takes the first value it gets for an option.
  command.insert(command.end(),
                 {"-o", "BatchMode=yes",
                  "-o", "ConnectTimeout=" + std::to_string(settings_.connect_timeout.count()),
                  "-o", "StrictHostKeyChecking=accept-new",
                  "-o", "UserKnownHostsFile=" + known,
                  "-o", "GlobalKnownHostsFile=/dev/null",
                  "-o", "HashKnownHosts=no",
                  "-o", "CheckHostIP=no",
                  "-o", "UpdateHostKeys=no",
                  "-o", "PreferredAuthentications=none",
                  "-o", "ControlMaster=no",
                  "-o", "ControlPath=none",
                  "-o", "ClearAllForwardings=yes",
                  "-o", "ForwardAgent=no",
                  "-o", "ForwardX11=no",
                  "-o", "PermitLocalCommand=no",
                  "-o", "RemoteCommand=none",
                  "-N", "-T"});
  if (host.port) command.insert(command.end(), {"-p", std::to_string(*host.port)});
  command.insert(command.end(), {"--", host.destination});
  // The time to connect comes on top of the lookup time: with a connect timeout of 5 seconds, ssh
  // may run for 15.
  const auto ran = runner_.run(
      settings_.ssh, command, [](std::string_view) {},
      RunLimits{.time_limit = kLookupTime + settings_.connect_timeout,
                .output_limit = kLookupOutput,
                .stop = nullptr,
                .input = {}});
  // The file decides, not ssh's exit status: the login is meant to fail, and by then the key has
  // been written. Even a run that gave no result counts if it left a key behind, which is why
  // `ran` is tested only after the lines.
  auto text = read_file_text(known);
  std::vector<std::string> lines = text ? lines_of(*text) : std::vector<std::string>{};
  if (!lines.empty()) return lines;
  if (!ran) return Result::failure("ssh did not answer in time");
  std::string reason = ssh_reason(ran->error_output);
  if (reason.empty()) reason = "ssh gave no reason";
  return Result::failure(std::move(reason));
}

std::vector<std::string> HostKeys::stored_keys(
    const std::vector<std::pair<std::string, std::string>>& config, const std::string& name) {
  std::vector<std::string> stored;
  // Both lists are searched, since a key in the global files binds ssh as much as one in the
  // user's.
  for (const char* option : {"userknownhostsfile", "globalknownhostsfile"}) {
    const std::string listed = lookup(config, option);
    std::string_view files = listed;
    while (!files.empty()) {
      const std::size_t end = std::min(files.find(' '), files.size());
      const std::string file = expand_home(std::string(files.substr(0, end)));
      files.remove_prefix(std::min(end + 1, files.size()));
      // Tokens such as %h are not expanded here, so a file whose name holds a '%' is passed over,
      // as is ssh's "none".
      if (file.empty() || file == "none" || file.find('%') != std::string::npos) continue;
      std::string output;
      // ssh-keygen -F finds hashed names too.
      const auto ran = runner_.run(
          settings_.keygen, {"-F", name, "-f", file},
          [&output](std::string_view piece) { output.append(piece); },
          RunLimits{.time_limit = kLookupTime,
                    .output_limit = kLookupOutput,
                    .stop = nullptr,
                    .input = {}});
      // ssh-keygen -F also exits with a failure when the name is not in the file, so this is the
      // ordinary case for an unknown host and the search goes on with the next file.
      if (!ran || ran->signal || ran->exit_status != 0) continue;
      // cppcheck-suppress useStlAlgorithm
      for (std::string& line : lines_of(output)) stored.push_back(std::move(line));
    }
  }
  return stored;
}

std::optional<std::string> HostKeys::fingerprint_of(const std::string& key_line) {
  std::string output;
  const std::string input = key_line + "\n";
  // With "-f -" ssh-keygen reads the key from standard input, so no file is needed.
  const auto ran = runner_.run(
      settings_.keygen, {"-l", "-f", "-"},
      [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = kLookupTime,
                .output_limit = kLookupOutput,
                .stop = nullptr,
                .input = input});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  // "256 SHA256:… [127.0.0.1]:2222 (ED25519)"
  const std::size_t begin = output.find(' ');
  if (begin == std::string::npos) return std::nullopt;
  // For "256 SHA256:abc host (ED25519)" begin is 3 and end is 14, so the 10 characters from
  // position 4 are taken: "SHA256:abc". Without a second blank, end is npos and the rest of the
  // output is taken.
  const std::size_t end = output.find_first_of(" \n", begin + 1);
  std::string fingerprint = output.substr(begin + 1, end - begin - 1);
  if (!fingerprint.starts_with("SHA256:")) return std::nullopt;
  return fingerprint;
}

// ssh-keygen -H rewrites a whole file in place and leaves the old text beside it in a backup.
// Working on a scratch copy with this one line keeps the user's other entries as they are, and the
// backup goes with the directory.
std::optional<std::string> HostKeys::hashed_line(const std::string& key_line) {
  const ScratchDirectory scratch;
  if (scratch.path().empty()) return std::nullopt;
  const std::string file = scratch.path() + "/known_hosts";
  if (append_to_file(file, key_line + "\n")) return std::nullopt;
  const auto ran = runner_.run(
      settings_.keygen, {"-H", "-f", file}, [](std::string_view) {},
      RunLimits{
          .time_limit = kLookupTime, .output_limit = kLookupOutput, .stop = nullptr, .input = {}});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  // One line went in, so any other number means that the result is not the hashed form of that
  // key.
  if (lines.size() != 1) return std::nullopt;
  return std::move(lines.front());
}

// Nothing returned means that the key is stored, whether now or before; a string is the message to
// show. The checks that need no connection come first, so a host is not contacted when there is no
// file to write to.
std::optional<std::string> HostKeys::accept(const SshHost& host, std::string_view fingerprint) {
  const auto config = resolved_config(host);
  if (!config) return "Cannot reach " + host.name + ": ssh cannot read its configuration";
  std::string files = lookup(*config, "userknownhostsfile");
  // Only the first file listed is written to: "/a /b" gives "/a". With a single file find()
  // returns npos and substr() takes it whole.
  const std::string known_hosts = expand_home(files.substr(0, files.find(' ')));
  if (known_hosts.empty() || known_hosts == "none" || known_hosts.find('%') != std::string::npos) {
    return "Cannot store the host key of " + host.name + ": no known hosts file to write to";
  }
  const auto offered = offered_keys(host);
  if (!offered) return "Cannot reach " + host.name + ": " + offered.error();
  // The caller's fingerprint only selects among the keys offered now; it is never stored itself. A
  // line whose fingerprint cannot be worked out gives an empty optional, which equals no
  // fingerprint.
  const auto chosen = std::find_if(offered->begin(), offered->end(), [&](const std::string& line) {
    return fingerprint_of(line) == fingerprint;
  });
  if (chosen == offered->end()) {
    return "The host key of " + host.name + " changed while you were deciding; nothing was stored";
  }
  // The line names the host as ssh looks it up (HostKeyAlias, [host]:port).
  const auto [names, type, key] = key_fields(*chosen);
  for (const std::string& line : stored_keys(*config, std::string(names))) {
    const auto [stored_names, stored_type, stored_key] = key_fields(line);
    // Only keys of the same type are compared, so a host with a stored RSA key can gain an ED25519
    // one beside it. The first plain line of the same type settles the matter, as both outcomes
    // below return.
    if (stored_names.starts_with('@') || stored_type != type) continue;
    // Stored already: nothing to add, and no second line.
    if (stored_key == key) return std::nullopt;
    // ssh refuses the host with this other key, and so does this: that is
    // the user's to resolve, not a button's.
    return "The host key of " + host.name + " has changed";
  }
  std::string entry = *chosen;
  // Follows the user's own HashKnownHosts setting. Hashing waits until here because the lookup
  // above needs the name in the clear.
  if (lookup(*config, "hashknownhosts") == "yes") {
    const auto hashed = hashed_line(entry);
    if (!hashed) return "Cannot store the host key of " + host.name + ": ssh-keygen -H failed";
    entry = *hashed;
  }
  auto existing = read_file_text(known_hosts);
  // If the file's last line has no line feed, the new entry would run on from it and spoil both. A
  // missing or empty file needs no such break.
  if (existing && !existing->empty() && existing->back() != '\n') entry.insert(0, "\n");
  entry += '\n';
  if (const auto failed = append_to_file(known_hosts, entry)) {
    return "Cannot store the host key of " + host.name + ": " + failed->describe();
  }
  return std::nullopt;
}

}  // namespace tidewatch
