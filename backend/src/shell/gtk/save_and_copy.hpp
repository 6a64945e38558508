#pragma once

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "page_call/reply.hpp"

namespace tidewatch::shell::gtk {

// Whether the shell answers this command itself (save_list, copy_text).
bool is_shell_command(std::string_view command);

// Answers save_list or copy_text: checks the arguments, then shows the save
// dialog (modal to `parent`) and resolves with the path written or null when
// cancelled, or puts the text on the clipboard and resolves with true. Runs
// on the main thread.
void answer_shell_command(std::string_view command, const nlohmann::json& arguments,
                          GtkWindow* parent, Reply reply);

// Writes `content` to `path`, whole or not at all (a temporary file renamed
// over it); nothing, or the text the page shows.
std::optional<std::string> write_list_file(const std::string& path, const std::string& content);

}  // namespace tidewatch::shell::gtk
