// The English forms of the messages clients get. A message is made in Chinese where the error
// happens, and that text stays the default answer, byte for byte; an answer to a request whose
// Accept-Language prefers English goes through this one catalogue where the error envelope is
// written (writeError), so no call site spells a message twice. Stateless; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

// One message: its Chinese form and its English form. In a template "{}" stands for a text
// carried over as it is (a path, a number, a name), "{m}" for a text that is a message itself
// and is put into English too; both forms have the same holes in the same order.
struct messageForm {
  std::string_view chinese;
  std::string_view english;
};

// Every message a request can be answered with. A new message gets its entry here (a test
// scans the sources and fails for a Chinese text without one).
std::span<const messageForm> messageCatalogue();

// `message` in English: through the first entry whose Chinese form matches it whole. A text
// that none matches is kept: the system's and the search tool's texts are English already
// ("open /a: no such file or directory"), and so is anything else without Chinese in it.
std::string englishMessage(std::string_view message);

// Whether a request with this Accept-Language header gets English messages: its q-values
// rank English ("en", "en-US", …) above Chinese ("zh…"; "*" counts for both), or equal
// with English named first. An absent or malformed header, or any other choice, keeps the
// Chinese default.
bool prefersEnglish(std::string_view acceptLanguage);
