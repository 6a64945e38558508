/*
 * Maps supervisor kinds to and from text through one shared table, and checks unit names by
 * length, suffix, stem and characters, keeping no state between calls.
 */
#include "platform/supervisor.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tidewatch {
namespace {

// Both lookups scan this table: a kind without a row reads as "unknown" and cannot be parsed back.
constexpr std::array<std::pair<Supervisor::Kind, std::string_view>, 5> kKindNames{{
    {Supervisor::Kind::service, "service"},
    {Supervisor::Kind::user_service, "user-service"},
    {Supervisor::Kind::scope, "scope"},
    {Supervisor::Kind::container, "container"},
    {Supervisor::Kind::socket, "socket"},
}};

bool is_unit_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '-' || c == '_' || c == '.' || c == '\\';
}

}  // namespace

std::string_view kind_name(Supervisor::Kind kind) {
  for (const auto& [each, name] : kKindNames) {
    if (each == kind) return name;
  }
  return "unknown";
}

std::optional<Supervisor::Kind> kind_from_name(std::string_view name) {
  for (const auto& [kind, each] : kKindNames) {
    if (each == name) return kind;
  }
  return std::nullopt;
}

bool is_unit_name(std::string_view name, std::string_view suffix) {
  // systemd's own limit (UNIT_NAME_MAX less its NUL).
  constexpr std::size_t kMaxLength = 255;
  if (name.size() > kMaxLength || !name.ends_with(suffix)) return false;
  // With suffix ".service", "nginx.service" leaves "nginx", while ".service" alone leaves an empty
  // stem and is refused.
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (stem.empty() || stem.front() == '-') return false;
  const std::size_t at = stem.find('@');
  // "getty@tty1" passes with `at` 5; "@tty1" fails with `at` 0, and "a@b@c" for its second "@".
  if (at == 0 ||
      (at != std::string_view::npos && stem.find('@', at + 1) != std::string_view::npos)) {
    return false;
  }
  return std::all_of(stem.begin(), stem.end(),
                     [](char c) { return c == '@' || is_unit_character(c); });
}

}  // namespace tidewatch
