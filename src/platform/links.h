// Opening outside links (help pages, mail, phone numbers) in the user's default handler.
#pragma once

#include <string>
#include <string_view>

namespace velqa::platform {

// Only http, https, mailto and tel links are ever handed to the system; nothing with
// control characters or spaces is.
bool isExternalLink(std::string_view url);

// Hands the URL to the system's default handler ("xdg-open", or `opener` for tests). The
// handler is spawned directly, never through a shell, and reaped in the background.
// Returns false with a reason for a refused link or a handler that cannot be started.
bool openExternalLink(const std::string& url, std::string* error = nullptr,
                      const std::string& opener = "xdg-open");

}  // namespace velqa::platform
